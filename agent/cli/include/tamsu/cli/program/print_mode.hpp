#pragma once
// Print mode: one turn per prompt word in one session, the last answer on
// standard output. Throws on failure; start-up prints "Error: " and the text.

#include <asio/awaitable.hpp>

#include "tamsu/cli/program/cli.hpp"

namespace tamsu::cli::program {

asio::awaitable<void> run_print_mode(Cli cli);

}  // namespace tamsu::cli::program

#pragma once
// Print mode: one turn per prompt word in one session, the last answer on
// standard output. Throws on failure; start-up prints "Error: " and the text.

#include <asio/awaitable.hpp>

#include "tamsu/cli/program/cli.hpp"
#include "tamsu/core/cancel.hpp"

namespace tamsu::cli::program {

// `cancel` ends the running turn (Ctrl-C, SIGTERM); the tools' process groups
// end with their calls.
asio::awaitable<void> run_print_mode(Cli cli, core::CancellationToken cancel = {});

}  // namespace tamsu::cli::program

#pragma once
// The seam through which start-up runs a subcommand (sign-in, sign-out and
// the package commands). Start-up has already changed into `-C`, loaded the
// settings and installed logging; `canonical_cwd` is the canonical form of the
// working directory.
//
// Prints its own output on standard output. Returns normally for exit status
// 0; throws an exception whose what() is the error text for status 1 (start-up
// prints it after "Error: "), or ReportedFailure when the dialogue already
// said what went wrong (a sign-in without a key).

#include <filesystem>

#include <asio/awaitable.hpp>

#include "tamsu/cli/program/cli.hpp"

namespace tamsu::cli::program {

asio::awaitable<void> run_subcommand(const Cli& cli, std::filesystem::path canonical_cwd);

}  // namespace tamsu::cli::program

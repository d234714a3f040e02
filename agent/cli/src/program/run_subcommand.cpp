#include <stdexcept>

#include <fmt/format.h>

#include "tamsu/cli/program/subcommand.hpp"

namespace tamsu::cli::program {

// Replaced by the handlers of the sign-in and package commands.
asio::awaitable<void> run_subcommand(const Cli& cli, std::filesystem::path) {
  throw std::runtime_error(fmt::format("the '{}' subcommand is not available in this build", command_name(*cli.command)));
  co_return;
}

}  // namespace tamsu::cli::program

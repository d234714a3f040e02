// The subcommands of `tamsu`: sign-in, sign-out and the package commands,
// each printing its own lines on standard output.

#include <cstdio>
#include <iostream>
#include <variant>

#include <fmt/format.h>

#include "tamsu/cli/login_commands.hpp"
#include "tamsu/cli/package_commands.hpp"
#include "tamsu/cli/program/exit_status.hpp"
#include "tamsu/cli/program/subcommand.hpp"

namespace tamsu::cli::program {

namespace {

// Flushing each line shows it at once and brings a write error into the stream state, where the
// end of run_subcommand looks for it.
void print_line(const std::string& text) {
  std::cout << text << '\n';
  std::cout.flush();
}

}  // namespace

// A subcommand must be present, since the optional is dereferenced unchecked. At most one branch
// runs, and exceptions from the commands pass through to the caller.
asio::awaitable<void> run_subcommand(const Cli& cli, std::filesystem::path canonical_cwd) {
  const Commands& command = *cli.command;
  if (const auto* login = std::get_if<commands::Login>(&command)) {
    LineConsole console = standard_console();
    // A sign-in given up says why in its own dialogue; only the status is left.
    if (!co_await handle_login(console, login->provider)) throw ReportedFailure{1};
  } else if (const auto* logout = std::get_if<commands::Logout>(&command)) {
    LineConsole console = standard_console();
    handle_logout(console, logout->provider);
  } else if (const auto* install = std::get_if<commands::Install>(&command)) {
    install_package(install->source, install->local, canonical_cwd);
    print_line(fmt::format("Installed package source: {}", install->source));
  } else if (const auto* remove = std::get_if<commands::Remove>(&command)) {
    // A source that is not listed is no failure: it gets its own message and the command ends
    // normally.
    const bool removed = remove_package(remove->source, remove->local, canonical_cwd);
    print_line((removed ? "Removed package source: " : "Package source not found: ") + remove->source);
  } else if (const auto* list = std::get_if<commands::List>(&command)) {
    for (const auto& source : list_packages(package_scope(list->local, list->global), canonical_cwd)) {
      print_line(source);
    }
  } else if (const auto* update = std::get_if<commands::Update>(&command)) {
    // The whole update finishes before the first line is printed, so an exception midway prints
    // none of the sources already updated.
    for (const auto& source : update_packages(package_scope(update->local, update->global), canonical_cwd)) {
      print_line(fmt::format("Updated {}", source));
    }
  }
  // Stream errors stick, so this one test covers all the lines printed above.
  if (!std::cout) throw std::runtime_error("failed to write standard output");
}

}  // namespace tamsu::cli::program

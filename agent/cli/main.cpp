// The `tamsu` program: start-up, with the terminal UI's compatibility mode
// and the full-screen client drawn with the markdown renderer and the tool
// previews.

#include <malloc.h>

#include <memory>

#include "tamsu/cli/client/controller.hpp"
#include "tamsu/cli/program/entry.hpp"
#include "tamsu/cli/program/session_options.hpp"
#include "tamsu/tui/default_content_renderer.hpp"
#include "tamsu/tui/theme.hpp"

namespace {

asio::awaitable<void> run_terminal_client(tamsu::cli::program::Cli cli) {
  auto renderer = std::make_shared<const tamsu::tui::DefaultContentRenderer>();
  auto options = tamsu::cli::program::session_bootstrap_options_from(cli);
  co_await tamsu::cli::client::run_tui_entry(std::move(options), std::move(renderer));
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives each thread that allocates an arena of its own, and each keeps
  // the pages freed in it: a long session read on the blocking pool and its
  // request made on an event-loop thread held some 17 MiB more at their peak
  // so. The commands the tools run keep glibc's own.
  ::mallopt(M_ARENA_MAX, 2);
  tamsu::cli::program::ProgramHooks hooks;
  hooks.set_compatibility_mode = [](bool enabled) { tamsu::tui::set_compatibility_mode(enabled); };
  hooks.run_tui_entry = run_terminal_client;
  return tamsu::cli::program::run_program(argc, argv, hooks);
}

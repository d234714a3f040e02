// The `tamsu` program: start-up, with the terminal UI's compatibility mode.

#include "tamsu/cli/program/entry.hpp"
#include "tamsu/tui/theme.hpp"

int main(int argc, char** argv) {
  tamsu::cli::program::ProgramHooks hooks;
  hooks.set_compatibility_mode = [](bool enabled) { tamsu::tui::set_compatibility_mode(enabled); };
  return tamsu::cli::program::run_program(argc, argv, hooks);
}

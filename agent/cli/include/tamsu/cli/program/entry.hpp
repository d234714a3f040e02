#pragma once
// Start-up of `tamsu`: the command line, the working directory, the terminal
// compatibility mode, logging, then exactly one of a subcommand, the template
// listing, the model listing, print mode or the terminal client. Every exit
// status that is not the command-line parser's own is decided here.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tamsu/cli/program/cli.hpp"

namespace tamsu::cli::program {

// What the program wires in from the layers the shared runtime may not
// include (the terminal UI).
struct ProgramHooks {
  std::function<void(bool)> set_compatibility_mode;
  // The full-screen client; absent: start-up ends with an error saying so.
  std::function<asio::awaitable<void>(Cli)> run_tui_entry;
};

// The whole program; returns the exit status.
int run_program(int argc, char** argv, const ProgramHooks& hooks);

// Template name to file, ascending by name; the first candidate folder of
// "system-prompts" wins a name.
std::map<std::string, std::filesystem::path> list_system_prompt_templates();
std::optional<std::filesystem::path> resolve_system_prompt_template_path(const std::string& name);

// The listing's description of one template file: its first line that is
// neither blank nor "---", trimmed, leading "# " removed, cut to 57 bytes and
// "..." when longer than 60 (never inside a character). Empty when unreadable.
std::string template_description(const std::filesystem::path& file);

// The text printed by --list-templates.
std::string render_template_listing(const std::map<std::string, std::filesystem::path>& templates);

// The process-wide logger on standard error: `env_filter` is the text of
// SPDLOG_LEVEL (target directives keep their level), every other target gets
// the mode's level.
void install_logging(const std::optional<std::string>& env_filter, bool verbose, bool print);

}  // namespace tamsu::cli::program

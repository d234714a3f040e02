#pragma once
// Plugin commands in the terminal client: a command run under its time
// limit and its result shown as a note, a select menu, an input prompt, a
// prompt dispatched for the user, or the activation of a saved shaped agent.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/cli/client/menus/auth_menus.hpp"
#include "tamsu/cli/program/extension_commands.hpp"

namespace tamsu::runtime::extensions {
class ExtensionCommandRegistry;
}

namespace tamsu::cli::client::menus {

// The controller's plugin-command state: the prompt waiting for the user's
// answer, and the open extension menus (menu id to command name).
struct ExtensionCommandState {
  std::optional<program::ExtensionPromptSpec> pending_prompt;
  std::unordered_map<std::string, std::string> menus;
};

// What the controller does after a command: queue a hidden prompt at the back
// (then publish the status line), or activate a saved shaped agent (its
// error is the command's).
struct ExtensionCommandFollowUp {
  std::optional<std::string> hidden_prompt;
  std::optional<program::outcome::ActivateAgent> activate_agent;
};

// Runs the command the text names (nothing happens for a text that names no
// registered command) and shows its result. A missing host, the time limit
// and host failures become the "Extension command error: " note; never throws.
asio::awaitable<ExtensionCommandFollowUp> execute_extension_command_text(
    std::shared_ptr<const runtime::extensions::ExtensionCommandRegistry> registry, std::string text,
    ExtensionCommandState& state, CommandSink send,
    std::chrono::milliseconds limit = program::kExtensionCommandTimeLimit);

// "ext:{command}:{nanoseconds since the epoch}".
std::string extension_menu_id(std::string_view command);

void open_extension_menu(ExtensionCommandState& state, std::string_view command, const std::string& title,
                         const std::vector<program::ExtensionMenuItem>& items, const CommandSink& send);
void open_extension_prompt(ExtensionCommandState& state, program::ExtensionPromptSpec spec, const CommandSink& send);

// A selection in an "ext:" menu: the command text to run ("/{command} {value}",
// or "/{command}" for a blank value). A menu not open (or already answered)
// gets the "Stale extension menu: " status and none.
std::optional<std::string> take_extension_menu_selection(ExtensionCommandState& state, const std::string& menu_id,
                                                         const std::string& value, const CommandSink& send);

// Reads the saved agent (refusing an id that is not one plain folder name),
// shows the activation note and status, and returns the session's new base
// prompt: its system prompt with the project instructions of `cwd` (the
// caller composes the rest). Throws ShapedAgentError (or the id refusal)
// before anything is sent.
std::string activate_saved_shape_agent(std::string_view agent_id, const std::optional<std::string>& note,
                                       const std::filesystem::path& cwd, const CommandSink& send);

}  // namespace tamsu::cli::client::menus

#pragma once
// Texts and steps of the terminal client's local commands that need nothing
// of the running session: the shortcut list, the import and reload answers,
// and "/skill disable" / "/skill enable", which edit the global list of
// disabled skills.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/cli/client/menus/auth_menus.hpp"
#include "tamsu/core/types/messages.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::cli::client::menus {

// The eighteen lines of "/hotkeys".
std::vector<std::string> hotkey_lines();

// "Usage: /import <path.jsonl>", or that importing the path is not supported here.
std::string import_status_text(const std::optional<std::string>& path);
inline constexpr std::string_view kReloadNotSupported = "Reload not yet supported in tui mode. Use /quit and restart.";
inline constexpr std::string_view kRunningCompact = "Running /compact...";

// "/fork": menu "fork-entry" of the user messages with text, in stored
// order, each on one line; none when there is no such message.
std::optional<::tamsu::tui::events::cmd::OpenSelectMenu> fork_menu(const std::vector<session::EntryRow>& rows);

// "/copy": the text of the last assistant message with visible text (its
// text blocks joined by line feeds, untrimmed); none when there is none.
std::optional<std::string> last_assistant_text(const std::vector<core::types::AgentMessage>& messages);

// A skill change that was saved: the caller reloads the resources, then
// shows the start-up resources and `status`.
struct SkillToggle {
  std::string name;
  std::string status;
};

// Records the skill (trimmed) as disabled, or removes every entry naming it
// (ASCII case ignored, entries trimmed), in the global settings. Refused
// while a turn runs; a save failure is an error note. Each answer that needs
// no reload is sent here and gives none.
std::optional<SkillToggle> apply_skill_disable(std::string_view name, bool disable, bool turn_active,
                                               const std::vector<std::string>& loaded_skills, const CommandSink& send);

}  // namespace tamsu::cli::client::menus

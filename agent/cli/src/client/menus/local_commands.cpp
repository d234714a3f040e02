/*
 * Helpers for slash commands that the client answers itself, without a model turn. Some only
 * produce fixed text, others search the session for a fork point or the last reply, and one edits
 * the disabled skills in the global settings. The lookups return nullopt when there is nothing to
 * offer and leave the message to the caller, while the skill toggle reports its own refusals and
 * failures through the command sink.
 */
#include "tamsu/cli/client/menus/local_commands.hpp"

#include <algorithm>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/settings/update.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::cli::client::menus {

namespace ev = ::tamsu::tui::events;

std::vector<std::string> hotkey_lines() {
  return {"Keyboard Shortcuts",
          "  Ctrl+C          Interrupt / quit",
          "  Ctrl+O          Toggle transcript mode",
          "  Esc             Exit transcript / quit",
          "  Enter           Submit prompt",
          "  Shift+Enter     Insert newline",
          "  Ctrl+J          Submit prompt (alt)",
          "  /               Open command menu",
          "  !command        Run bash command",
          "  PgUp/PgDn       Scroll transcript",
          "",
          "Transcript Mode (Ctrl+O)",
          "  j/k             Navigate blocks",
          "  Enter/Space     Toggle expand/collapse",
          "  o               Expand focused block",
          "  c               Collapse focused block",
          "  g/G             Jump to first/last",
          "  Ctrl+O          Toggle tool output",
          "  Esc             Return to input"};
}

std::string import_status_text(const std::optional<std::string>& path) {
  if (!path) return "Usage: /import <path.jsonl>";
  return "Import from " + *path + " not yet supported in tui mode.";
}

// Offers one row per user message that has text, in the order of the rows given. The row's value
// is the entry id, which handle_menu_selection passes on as the fork point. If nothing qualifies
// the result is nullopt, not an empty menu.
std::optional<ev::cmd::OpenSelectMenu> fork_menu(const std::vector<session::EntryRow>& rows) {
  ev::cmd::OpenSelectMenu menu{"fork-entry", "Select a user message to fork from", {}, std::nullopt};
  for (const auto& row : rows) {
    // Declared outside the try block because the message pointers below point into it and are used
    // until the end of the iteration.
    std::optional<session::SessionEntry> entry;
    try {
      entry = session::parse_entry(row);
    } catch (const std::exception&) {
      continue;  // a row that does not read is left out of the menu
    }
    const auto* message = std::get_if<session::SessionEntry::Message>(&entry->value);
    if (!message) continue;
    const auto* user = std::get_if<core::types::UserMessage>(&message->message.value);
    if (!user) continue;
    std::string joined;
    bool first = true;
    for (const auto& block : user->content) {
      const auto* text = std::get_if<core::types::ContentBlock::Text>(&block.value);
      // Blocks other than text are skipped, so a message made only of those ends with an empty
      // label and gets no row.
      if (!text) continue;
      if (!first) joined += ' ';
      joined += text->text;
      first = false;
    }
    std::string label(core::text::trim(joined));
    if (label.empty()) continue;
    // A row is a single line, so inner newlines become spaces: the blocks "fix\nthis" and "now"
    // give "fix this now". Trimming comes first, so leading and trailing breaks are removed and
    // not turned into spaces.
    std::replace(label.begin(), label.end(), '\n', ' ');
    menu.items.push_back({std::move(label), row.entry_id, std::nullopt});
  }
  if (menu.items.empty()) return std::nullopt;
  return menu;
}

// Walks backwards and returns the first assistant message with visible text, passing over those
// that hold no text blocks or only whitespace. The text is returned untrimmed, its blocks
// separated by newlines.
std::optional<std::string> last_assistant_text(const std::vector<core::types::AgentMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* assistant = std::get_if<core::types::AssistantMessage>(&it->value);
    if (!assistant) continue;
    std::string joined;
    bool first = true;
    for (const auto& block : assistant->content) {
      const auto* text = std::get_if<core::types::AssistantContent::Text>(&block.value);
      if (!text) continue;
      if (!first) joined += '\n';
      joined += text->text;
      first = false;
    }
    if (!core::text::trim(joined).empty()) return joined;
  }
  return std::nullopt;
}

// Returns a SkillToggle only when the list really changed and was saved. A running turn, a blank
// name, a skill already in the wanted state and a failed save all give nullopt after telling the
// user why.
std::optional<SkillToggle> apply_skill_disable(std::string_view name, bool disable, bool turn_active,
                                               const std::vector<std::string>& loaded_skills, const CommandSink& send) {
  if (turn_active) {
    send(ev::cmd::SetStatus{"Cannot modify skills while a turn is running"});
    return std::nullopt;
  }
  const std::string n(core::text::trim(name));
  if (n.empty()) {
    send(ev::cmd::Note{"Missing skill name. See /skill for usage.", ev::TuiNoteKind::Warning});
    return std::nullopt;
  }
  // Ignores ASCII case and surrounding spaces, so a hand-edited entry such as " Review" still
  // matches "review".
  auto names = [&](std::string_view entry) { return core::text::ascii_iequals(core::text::trim(entry), n); };
  // A settings file that does not load is reported when it is saved below.
  bool changed = false;
  // Runs inside update_global_settings on the settings it supplies, so the check and the edit see
  // the same list. Each false return means the list was left alone.
  auto change = [&](core::settings::Settings& global) {
    auto& list = global.disabled_skills;
    const bool listed = std::any_of(list.begin(), list.end(), names);
    if (listed && disable) {
      send(ev::cmd::Note{"Skill '" + n + "' is already disabled.", ev::TuiNoteKind::Status});
      return false;
    }
    if (!listed && !disable) {
      send(ev::cmd::Note{"Skill '" + n + "' is not disabled.", ev::TuiNoteKind::Status});
      return false;
    }
    if (disable) {
      // An unknown name only draws a warning, so a skill can be disabled before it is loaded.
      if (std::none_of(loaded_skills.begin(), loaded_skills.end(),
                       [&](const std::string& s) { return core::text::ascii_iequals(s, n); })) {
        send(ev::cmd::Note{"Note: no loaded skill named '" + n + "'. Recording the disable anyway.",
                           ev::TuiNoteKind::Warning});
      }
      list.push_back(n);
    } else {
      // Removes every matching entry, not just the first; a leftover that differs only in case
      // would keep the skill listed as disabled.
      list.erase(std::remove_if(list.begin(), list.end(), names), list.end());
    }
    // Records the edit for the code after the save, which doesn't otherwise see what this callback
    // decided.
    changed = true;
    return true;
  };
  try {
    core::settings::update_global_settings(change);
  } catch (const std::exception& e) {
    send(ev::cmd::Note{std::string("Failed to persist disabled_skills: ") + e.what(), ev::TuiNoteKind::Error});
    // Leaves even if the callback had already set changed, so a failed save is never reported as a
    // toggle.
    return std::nullopt;
  }
  if (!changed) return std::nullopt;
  return SkillToggle{n, (disable ? "Disabled skill: " : "Enabled skill: ") + n};
}

}  // namespace tamsu::cli::client::menus

/*
 * Builds the slash-command menu for a client and turns `/skill` text into a typed request. The
 * menu merges the shared commands, the session's skills, its prompt templates and its registered
 * commands, in that order, and the first entry with a given label wins. The parser only classifies
 * text: the returned value says what was asked for, and acting on it is left to the caller.
 */
#include "tamsu/runtime/slash.hpp"

#include <set>

#include "tamsu/core/agent_session_extensions/types.hpp"
#include "tamsu/core/slash_commands.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::runtime::slash {

namespace {

// Commands that need the terminal client's own menus or clipboard.
bool is_terminal_only(std::string_view name) {
  return name == "/settings" || name == "/model" || name == "/copy" || name == "/hotkeys" || name == "/login" ||
         name == "/logout";
}

}  // namespace

std::vector<RuntimeSlashCommandItem> build_slash_command_items(
    const core::agent_session_extensions::SessionResourceBootstrap& resources) {
  std::vector<RuntimeSlashCommandItem> items;
  std::set<std::string, std::less<>> seen;
  // The label doubles as the value. A repeated label is dropped whole, detail included, so a
  // prompt template cannot replace a shared command that was listed before it.
  auto add = [&](std::string label, std::optional<std::string> detail) {
    if (!seen.insert(label).second) return;
    std::string value = label;
    items.push_back({std::move(label), std::move(value), std::move(detail)});
  };
  for (const auto& row : core::slash_commands::SHARED_SLASH_COMMANDS) {
    // Skipped before `add`, so the name is not marked as seen: a prompt template named `copy` can
    // still appear as `/copy`.
    if (is_terminal_only(row.name)) continue;
    add(std::string(row.name), std::string(row.description));
  }
  for (const auto& skill : resources.skills) add("/skill:" + skill.info.name, std::nullopt);
  for (const auto& tpl : resources.prompt_templates) add("/" + tpl.info.name, tpl.info.description);
  for (const auto& cmd : resources.registered_commands) add("/" + cmd.name, cmd.description);
  return items;
}

std::optional<SkillCommand> parse_skill_command(std::string_view text) {
  const std::string_view trimmed = core::text::trim(text);
  constexpr std::string_view kWord = "/skill";
  if (trimmed.size() < kWord.size() || trimmed.substr(0, kWord.size()) != kWord) return std::nullopt;
  std::string_view rest = trimmed.substr(kWord.size());
  // The word must end here or be followed by white space. `/skills` and `/skill:foo` therefore
  // give nullopt, while `/skill list` goes on with ` list`.
  if (!rest.empty()) {
    std::size_t i = 0;
    if (!core::text::is_white_space(core::text::next_char(rest, i))) return std::nullopt;
  }
  rest = core::text::trim(rest);
  if (rest.empty() || rest == "-h" || rest == "help" || rest == "--help") return SkillHelp{};
  if (rest == "ls" || rest == "list") return SkillList{};
  // The prefix carries its own space and `rest` is already trimmed, so a bare `disable` matches
  // neither prefix and ends as help. `disable foo bar` gives the single name `foo bar`.
  auto named = [&](std::string_view prefix) -> std::optional<std::string> {
    if (rest.substr(0, prefix.size()) != prefix) return std::nullopt;
    return std::string(core::text::trim(rest.substr(prefix.size())));
  };
  if (auto name = named("disable ")) {
    if (name->empty()) return SkillHelp{};
    return SkillDisable{std::move(*name)};
  }
  if (auto name = named("enable ")) {
    if (name->empty()) return SkillHelp{};
    return SkillEnable{std::move(*name)};
  }
  return SkillHelp{};
}

std::string skill_help_text() {
  return "/skill — manage which skills are loaded this session\n"
         "\n"
         "  /skill                  Show this help\n"
         "  /skill list             Show loaded skills and any disabled ones\n"
         "  /skill disable <name>   Disable a skill (source file is kept; it just won't load)\n"
         "  /skill enable  <name>   Re-enable a previously disabled skill\n"
         "\n"
         "The disabled list is persisted to global settings and applied on /reload.";
}

}  // namespace tamsu::runtime::slash

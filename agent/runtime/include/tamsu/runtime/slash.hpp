#pragma once
// A session's slash menu (built-in commands, skills, prompt templates and
// extension commands) and the `/skill` command that enables and disables
// skills.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamsu::core::agent_session_extensions {
struct SessionResourceBootstrap;
}

namespace tamsu::runtime::slash {

struct RuntimeSlashCommandItem {
  std::string label;  // shown and matched
  std::string value;  // inserted when chosen
  std::optional<std::string> detail;
  bool operator==(const RuntimeSlashCommandItem&) const = default;
};

// Built-ins a chat front end can offer, then one item per skill, prompt
// template and extension command; the first item of a label wins.
std::vector<RuntimeSlashCommandItem> build_slash_command_items(
    const core::agent_session_extensions::SessionResourceBootstrap& resources);

struct SkillHelp {
  bool operator==(const SkillHelp&) const = default;
};
struct SkillList {
  bool operator==(const SkillList&) const = default;
};
struct SkillDisable {
  std::string name;
  bool operator==(const SkillDisable&) const = default;
};
struct SkillEnable {
  std::string name;
  bool operator==(const SkillEnable&) const = default;
};
using SkillCommand = std::variant<SkillHelp, SkillList, SkillDisable, SkillEnable>;

// Nothing when the text is not a `/skill` command.
std::optional<SkillCommand> parse_skill_command(std::string_view text);

std::string skill_help_text();

}  // namespace tamsu::runtime::slash

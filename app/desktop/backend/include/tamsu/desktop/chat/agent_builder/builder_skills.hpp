#pragma once
// The builder session's two built-in skills, written beside every draft's
// workspace (resources/skills/<name>/SKILL.md) and embedded in the builder's
// system prompt. Each text ends with a line feed.

#include <string_view>

namespace tamsu::desktop::chat::agent_builder {

inline constexpr std::string_view kAgentCreatorSkillName = "agent-creator";
inline constexpr std::string_view kSkillCreatorSkillName = "skill-creator";

std::string_view agent_creator_skill_text();
std::string_view skill_creator_skill_text();

}  // namespace tamsu::desktop::chat::agent_builder

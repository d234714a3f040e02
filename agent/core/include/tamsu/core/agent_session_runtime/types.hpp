#pragma once
// What the session bootstrap hands over to make an agent-session runtime.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/core/agent_session/models.hpp"
#include "tamsu/core/agent_session_extensions/types.hpp"
#include "tamsu/core/thinking_level.hpp"

namespace tamsu::core::agent_session_runtime {

struct AgentSessionRuntimeBootstrap {
  std::vector<agent_session::ScopedModel> scoped_models;
  std::vector<agent_session_extensions::LoadedExtension> extensions;
  std::vector<agent_session_extensions::RegisteredCommand> registered_commands;
  std::vector<agent_session_extensions::RegisteredTool> registered_tools;
  std::map<std::string, agent_session_extensions::RuntimeFlagValue> runtime_flags;
  std::vector<agent_session_extensions::SkillDefinition> skills;
  std::vector<agent_session_extensions::PromptTemplateDefinition> prompt_templates;
  std::optional<agent_session::ModelRef> model;
  std::optional<std::vector<std::string>> enabled_tool_names;
  // Absent: off.
  std::optional<ThinkingLevel> thinking_level;
};

struct AgentSessionRuntimeOptions {
  std::string cwd;
  // Absent for a new session; true when a resource reload rebuilds it.
  std::optional<bool> start_flag;
};

}  // namespace tamsu::core::agent_session_runtime

/*
 * Moves a session config into a fresh state and gives it a new listener list of its own. An unset
 * start flag becomes false. The tool catalogue fields are not filled here; the session's
 * constructor derives them afterwards.
 */
#include "tamsu/core/agent_session/state.hpp"

#include <utility>

namespace tamsu::core::agent_session {

AgentSessionState AgentSessionState::from_config(AgentSessionConfig config) {
  AgentSessionState state;
  state.scoped_models = std::move(config.scoped_models);
  state.custom_tools = std::move(config.custom_tools);
  state.cwd = std::move(config.cwd);
  state.resources = std::move(config.resources);
  state.enabled_tool_names = std::move(config.enabled_tool_names);
  state.base_tool_names = std::move(config.base_tool_names);
  state.model = std::move(config.model);
  state.thinking_level = config.thinking_level;
  state.start_flag = config.start_flag.value_or(false);
  state.listeners = std::make_shared<ListenerList>();
  return state;
}

}  // namespace tamsu::core::agent_session

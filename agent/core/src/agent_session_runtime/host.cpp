/*
 * Assembles a session and its runtime from a bootstrap and per-run options, and returns both with
 * the working directory. The bootstrap is only copied from, so it can serve further calls.
 */
#include "tamsu/core/agent_session_runtime/host.hpp"

#include <utility>

namespace tamsu::core::agent_session_runtime {

AgentSessionRuntimeHandle create_agent_session_runtime(const AgentSessionRuntimeBootstrap& bootstrap,
                                                       AgentSessionRuntimeOptions options) {
  // Copied before options.cwd is moved into the config, because the handle needs it too.
  std::string cwd = options.cwd;

  agent_session::AgentSessionConfig config;
  config.scoped_models = bootstrap.scoped_models;
  config.enabled_tool_names = bootstrap.enabled_tool_names;
  config.resources.extensions = bootstrap.extensions;
  config.resources.registered_commands = bootstrap.registered_commands;
  config.resources.registered_tools = bootstrap.registered_tools;
  config.resources.runtime_flags = bootstrap.runtime_flags;
  config.resources.skills = bootstrap.skills;
  config.resources.prompt_templates = bootstrap.prompt_templates;
  config.cwd = std::move(options.cwd);
  config.model = bootstrap.model;
  config.start_flag = options.start_flag;
  config.thinking_level = bootstrap.thinking_level.value_or(ThinkingLevel::Off);

  agent_session::AgentSession session(std::move(config));
  // Reads the model from the session, as the config was moved from; this must come before the
  // session itself is moved into the handle.
  AgentSessionRuntime runtime(session.state.model);
  return AgentSessionRuntimeHandle{std::move(cwd), std::move(session), std::move(runtime)};
}

}  // namespace tamsu::core::agent_session_runtime

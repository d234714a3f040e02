#pragma once
// Making an agent-session runtime from what the session bootstrap prepared.

#include <string>

#include "tamsu/core/agent_session/session.hpp"
#include "tamsu/core/agent_session_runtime/runtime.hpp"
#include "tamsu/core/agent_session_runtime/types.hpp"

namespace tamsu::core::agent_session_runtime {

struct AgentSessionRuntimeHandle {
  std::string cwd;
  agent_session::AgentSession session;
  AgentSessionRuntime runtime;
};

// The bootstrap kept together with the handle made from it.
struct AgentSessionRuntimeHost {
  AgentSessionRuntimeBootstrap bootstrap;
  AgentSessionRuntimeHandle handle;
};

// A new session (default base tools, no custom tools, the bootstrap's
// resources, model, tool filter and thinking level, off when none) and its
// runtime, whose selection is the session's model. Never fails.
AgentSessionRuntimeHandle create_agent_session_runtime(const AgentSessionRuntimeBootstrap& bootstrap,
                                                       AgentSessionRuntimeOptions options);

}  // namespace tamsu::core::agent_session_runtime

#pragma once
// The agent session of one conversation.

#include <memory>

#include "tamsu/core/agent_session/events.hpp"
#include "tamsu/core/agent_session/state.hpp"

namespace tamsu::core::agent_session {

// The callback a session installs as its agent subscription: each call sends
// the bare agent notification to every listener of `listeners`.
std::function<void()> install_agent_subscription(std::shared_ptr<ListenerList> listeners);

class AgentSession {
 public:
  // Builds the state, installs the agent subscription and the tool catalogue.
  explicit AgentSession(AgentSessionConfig config);

  AgentSession(AgentSession&&) noexcept = default;
  AgentSession& operator=(AgentSession&&) noexcept = default;
  // A copy would share the listener list with its source.
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // Calls every listener, in registration order, with `event`. A listener
  // that throws ends this call (the lock is released); later calls work.
  void emit_ref(const AgentSessionEvent& event) const;

  // Adds a listener after the ones already registered.
  void subscribe(AgentSessionListener listener);

  AgentSessionState state;
};

}  // namespace tamsu::core::agent_session

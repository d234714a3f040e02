#pragma once
// Events an agent session sends to its listeners.

#include <functional>
#include <variant>

namespace tamsu::core::agent_session {

// The bare notification the session's agent subscription relays: something
// changed in the agent; listeners look at the session for what.
struct AgentNotification {
  bool operator==(const AgentNotification&) const = default;
};

// One event, delivered to every listener by reference. The terminal program's
// session operations add their kinds here as further alternatives.
using AgentSessionEvent = std::variant<AgentNotification>;

// Called with each event; may be called from any thread.
using AgentSessionListener = std::function<void(const AgentSessionEvent&)>;

}  // namespace tamsu::core::agent_session

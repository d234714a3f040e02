#pragma once
// Events an agent session sends to its listeners.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tamsu/core/thinking_level.hpp"

namespace tamsu::core::agent_session {

// The bare notification the session's agent subscription relays: something
// changed in the agent; listeners look at the session for what.
struct AgentNotification {
  bool operator==(const AgentNotification&) const = default;
};

// An image attached to a prompt: base64 data and its media type.
struct ImageContent {
  std::string data;
  std::optional<std::string> media_type;
  bool operator==(const ImageContent&) const = default;
};

// One part of a prompt's content: a text or an image.
struct ContentPart {
  std::variant<std::string, ImageContent> value;
  bool operator==(const ContentPart&) const = default;
};

// A message handed to the agent with a prompt.
struct SessionMessage {
  std::vector<ContentPart> content;
  bool flag = false;
  bool operator==(const SessionMessage&) const = default;
};

namespace session_events {
struct QueueUpdated {
  std::vector<std::string> steering;
  std::vector<std::string> follow_up;
  bool operator==(const QueueUpdated&) const = default;
};
struct PromptMessages {
  std::vector<SessionMessage> messages;
  bool operator==(const PromptMessages&) const = default;
};
struct MessageQueued {
  std::vector<ContentPart> content;
  bool flag = true;
  bool follow_up = false;
  bool operator==(const MessageQueued&) const = default;
};
struct ModelChanged {
  std::string provider;
  std::string model_id;
  std::uint8_t flag = 0;
  bool operator==(const ModelChanged&) const = default;
};
struct ThinkingLevelChanged {
  ThinkingLevel level = ThinkingLevel::Off;
  bool operator==(const ThinkingLevelChanged&) const = default;
};
struct PendingBashMessagesCleared {
  bool operator==(const PendingBashMessagesCleared&) const = default;
};
struct ExtensionCommand {
  std::string name;
  std::optional<std::string> args;
  bool operator==(const ExtensionCommand&) const = default;
};
}  // namespace session_events

// One event, delivered to every listener by reference.
using AgentSessionEvent =
    std::variant<AgentNotification, session_events::QueueUpdated, session_events::PromptMessages,
                 session_events::MessageQueued, session_events::ModelChanged, session_events::ThinkingLevelChanged,
                 session_events::PendingBashMessagesCleared, session_events::ExtensionCommand>;

// Called with each event; may be called from any thread.
using AgentSessionListener = std::function<void(const AgentSessionEvent&)>;

}  // namespace tamsu::core::agent_session

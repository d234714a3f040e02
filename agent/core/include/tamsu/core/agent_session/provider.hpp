#pragma once
// The message list of a provider request, built from the conversation.

#include <memory>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::core::types {
struct AgentMessage;
}  // namespace tamsu::core::types

namespace tamsu::core::agent_session {

// The repaired provider messages (see transcript_validation.hpp); called for
// every request the turn runner builds.
std::vector<nlohmann::json> messages_to_provider(std::span<const types::AgentMessage> messages);
// The same of shared messages (a session context's), which are not copied.
std::vector<nlohmann::json> messages_to_provider(std::span<const std::shared_ptr<const types::AgentMessage>> messages);

}  // namespace tamsu::core::agent_session

/*
 * Turns agent messages into provider JSON through the validating repair pass, for plain and shared
 * messages alike. Only the repaired messages are returned; the repair's counters are dropped with
 * the temporary result.
 */
#include "tamsu/core/agent_session/provider.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/agent_session/transcript_validation.hpp"
#include "tamsu/core/types/messages.hpp"

namespace tamsu::core::agent_session {

std::vector<nlohmann::json> messages_to_provider(std::span<const types::AgentMessage> messages) {
  return validate_and_repair_messages_for_provider(messages).messages;
}

std::vector<nlohmann::json> messages_to_provider(std::span<const std::shared_ptr<const types::AgentMessage>> messages) {
  return validate_and_repair_messages_for_provider(messages).messages;
}

}  // namespace tamsu::core::agent_session

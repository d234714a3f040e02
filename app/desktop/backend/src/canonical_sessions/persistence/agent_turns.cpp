/*
 * Derives the lifecycle state of a cloud agent turn from its message fields and decides whether an
 * incoming version may replace the stored one. Both versions go through the same derivation, and
 * the two states then index a fixed table. The table lets a turn move forward but keeps late or
 * repeated updates from reopening a finished one.
 */
#include "tamsu/desktop/canonical_sessions/persistence/agent_turns.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::agent_turns {

using State = CloudAgentTurnLifecycleState;

// Ignores case and surrounding blanks, so " Complete " parses; an unknown word gives no state
// instead of a default.
std::optional<State> State::parse(std::string_view text) {
  const std::string word = core::text::ascii_lower(core::text::trim(text));
  if (word == "queued") return State(Queued);
  if (word == "processing") return State(Processing);
  if (word == "complete") return State(Complete);
  if (word == "failed") return State(Failed);
  if (word == "cancelled") return State(Cancelled);
  return std::nullopt;
}

std::optional<State> cloud_agent_turn_lifecycle_state(std::string_view message_kind, std::string_view status,
                                                      const OptionalTree& content) {
  if (!core::text::ascii_iequals(core::text::trim(message_kind), "agent-turn")) return std::nullopt;
  const std::optional<State> by_status = State::parse(status);
  if (!content) return by_status;
  // A final status outranks the content: "complete" with deliveryState "processing" stays
  // Complete, but "processing" with deliveryState "failed" becomes Failed.
  const bool terminal =
      by_status && (*by_status == State::Complete || *by_status == State::Failed || *by_status == State::Cancelled);
  if (content->is_object() && !terminal) {
    auto delivery = content->find("deliveryState");
    if (delivery != content->end() && delivery->is_string()) {
      if (auto by_delivery = State::parse(delivery->get_ref<const std::string&>())) return by_delivery;
    }
  }
  return by_status;
}

bool can_apply_cloud_agent_turn_transition(const CanonicalSessionMessage& stored,
                                           const AppendCanonicalMessageRequest& incoming,
                                           std::string_view incoming_status) {
  const auto current = cloud_agent_turn_lifecycle_state(stored.message_kind, stored.status, stored.content);
  // A stored message without a state puts up no barrier, but once it has one, an update without a
  // state is refused.
  if (!current) return true;
  const auto next = cloud_agent_turn_lifecycle_state(incoming.message_kind, incoming_status, incoming.content);
  if (!next) return false;
  // Rows: the stored state; columns: the incoming one, both in declared order.
  static constexpr bool kAllowed[5][5] = {
      {true, true, true, true, true},      // Queued
      {false, true, true, true, true},     // Processing
      {false, false, true, false, false},  // Complete
      {false, false, true, true, false},   // Failed: may still complete
      {false, false, false, false, true},  // Cancelled
  };
  // The enum values serve as indexes 0 to 4, so adding or reordering states means changing the
  // table too.
  return kAllowed[static_cast<State::Value>(*current)][static_cast<State::Value>(*next)];
}

}  // namespace tamsu::desktop::canonical_sessions::persistence::agent_turns

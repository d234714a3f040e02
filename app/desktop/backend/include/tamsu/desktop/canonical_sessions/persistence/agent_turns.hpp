#pragma once
// Where a cloud agent's turn stands, and whether a later version of its
// message may replace the stored one: late or repeated updates never move a
// finished turn back. Pure: no database.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::agent_turns {

class CloudAgentTurnLifecycleState {
 public:
  enum Value : std::uint8_t { Queued, Processing, Complete, Failed, Cancelled };
  constexpr CloudAgentTurnLifecycleState(Value value) : value_(value) {}  // NOLINT: a state is its value
  constexpr operator Value() const { return value_; }                     // NOLINT

  // Trimmed and ASCII lower-cased: "queued", "processing", "complete",
  // "failed" or "cancelled"; anything else has no state.
  static std::optional<CloudAgentTurnLifecycleState> parse(std::string_view text);

 private:
  Value value_;
};

// The state of an "agent-turn" message (any case): its status, unless the
// status is not terminal and the content's "deliveryState" names a state.
std::optional<CloudAgentTurnLifecycleState> cloud_agent_turn_lifecycle_state(std::string_view message_kind,
                                                                             std::string_view status,
                                                                             const OptionalTree& content);

// Whether `incoming` (with its already normalised status) may replace `stored`.
bool can_apply_cloud_agent_turn_transition(const CanonicalSessionMessage& stored,
                                           const AppendCanonicalMessageRequest& incoming,
                                           std::string_view incoming_status);

}  // namespace tamsu::desktop::canonical_sessions::persistence::agent_turns

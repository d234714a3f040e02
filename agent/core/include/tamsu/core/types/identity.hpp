#pragma once
// Who answers a turn, who owns that agent and who is asking. Agents are
// shared, so the requester need not be the owner; the model reads the
// identity every turn as a preamble. Used by the desktop application only.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::core::json {
class Value;
}  // namespace tamsu::core::json

namespace tamsu::core::types {

// Field names are the JSON keys.
struct RuntimeIdentity {
  std::string requestId;
  std::string agentId;
  std::string agentName;
  std::string ownerAccountId;
  std::string ownerName;
  std::string requesterAccountId;
  std::string requesterName;
  // Free text appended to the preamble; never part of its JSON line.
  std::optional<std::string> requestPolicy;

  // The same agent of the same owner: byte-equal agentId and ownerAccountId.
  bool same_agent(const RuntimeIdentity& other) const;

  // Header line, the identity as one compact JSON line without the policy,
  // the guidance paragraph, then a newline and the policy when there is one.
  std::string prompt() const;

  bool operator==(const RuntimeIdentity&) const = default;
};

// The identity as a value tree ("requestPolicy" only when present).
nlohmann::json to_json_value(const RuntimeIdentity& id);

// Strict reader; throws json::ReadError.
RuntimeIdentity read_runtime_identity(const json::Value& v);

}  // namespace tamsu::core::types

#pragma once
// The cache can hold several snapshots of one agent reply (while it streams,
// "processing" ones, then the final one). Compaction keeps one per reply, the
// best, and every other message as it is, in the order given.

#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::desktop::canonical_sessions::chat_sync {

// A reply is the agent-response envelope of a snapshot's first text block,
// keyed by conversation, sender account and request id. A final snapshot wins
// over a processing one; among final ones the highest conversation sequence,
// among processing ones the longest text not at a lower sequence; a tie goes
// to the later snapshot. A snapshot whose envelope does not read is an
// ordinary message. Never fails.
std::vector<nlohmann::json> compact_agent_response_snapshots(std::vector<nlohmann::json> snapshots);

}  // namespace tamsu::desktop::canonical_sessions::chat_sync

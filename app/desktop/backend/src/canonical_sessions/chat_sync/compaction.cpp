/*
 * Reduces several snapshots of the same agent reply to one and leaves other messages as they are.
 * A first pass decodes each snapshot's first text block, groups replies by conversation, sender
 * and request, and tracks the best of each group by its index. A second pass moves the survivors
 * out in their input order.
 */
#include "tamsu/desktop/canonical_sessions/chat_sync/compaction.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "canonical_sessions/chat_sync/snapshot_text.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/reads.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {

using detail::member;
using detail::string_member;
using nlohmann::json;

namespace {

// The request id alone does not identify a reply: equal ids from different senders or
// conversations stay separate.
struct ReplyKey {
  std::string conversation_id;
  std::string sender_account_id;
  std::string request_id;
  bool operator==(const ReplyKey&) const = default;
};

struct ReplyKeyHash {
  std::size_t operator()(const ReplyKey& k) const noexcept {
    const std::hash<std::string> h;
    std::size_t seed = h(k.conversation_id);
    for (const std::string* part : {&k.sender_account_id, &k.request_id}) {
      seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};

struct Candidate {
  std::size_t position = 0;
  std::size_t text_bytes = 0;
  bool final = false;
  std::int64_t sequence = 0;
};

// A final reply beats an unfinished one whatever their sequences. Otherwise a lower sequence
// loses, and an unfinished candidate must also not be shorter: 60 bytes at sequence 6 do not
// replace 80 bytes at 5, but would if both were final. On a full tie the later candidate wins.
bool replaces(const Candidate& candidate, const Candidate& winner) {
  if (candidate.final != winner.final) return candidate.final;
  if (candidate.sequence < winner.sequence) return false;
  return candidate.final || candidate.text_bytes >= winner.text_bytes;
}

// The text of the first block of type "text", when it is a string.
const std::string* first_text_block(const json& snapshot) {
  const json* content = member(snapshot, "content");
  const json* blocks = content ? member(*content, "blocks") : nullptr;
  if (!blocks || !blocks->is_array()) return nullptr;
  for (const json& block : *blocks) {
    const std::string* type = string_member(block, "type");
    // The first text block settles it: if its text is no string the result is null, and later
    // blocks are not tried.
    if (type && *type == "text") return string_member(block, "text");
  }
  return nullptr;
}

// A missing prefix, bad base64url or an unreadable payload all give none, so the message is
// treated as ordinary and kept.
std::optional<AgentResponseProjection> agent_response(const std::string& text) {
  if (!text.starts_with(kAgentResponsePrefix)) return std::nullopt;
  auto bytes = core::text::decode_base64url_strict(std::string_view(text).substr(kAgentResponsePrefix.size()));
  if (!bytes) return std::nullopt;
  try {
    return read_agent_response_projection(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string text_or_empty(const json& snapshot, std::string_view key) {
  const std::string* text = string_member(snapshot, key);
  return text ? *text : std::string();
}

}  // namespace

std::vector<json> compact_agent_response_snapshots(std::vector<json> snapshots) {
  std::unordered_map<ReplyKey, Candidate, ReplyKeyHash> winners;
  std::vector<std::optional<ReplyKey>> keys(snapshots.size());
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const json& snapshot = snapshots[i];
    const std::string* text = first_text_block(snapshot);
    if (!text) continue;
    auto reply = agent_response(*text);
    if (!reply || reply->kind != "agent-response") continue;
    auto request_id = core::text::trim(reply->request_id);
    if (request_id.empty()) continue;
    ReplyKey key{text_or_empty(snapshot, "conversation_id"), text_or_empty(snapshot, "sender_account_id"),
                 std::string(request_id)};
    Candidate candidate{
        .position = i,
        .text_bytes = reply->text.size(),
        .final = reply->delivery_state != "processing",
        .sequence = optional_i64(snapshot, "conversation_sequence").value_or(0),
    };
    auto [it, inserted] = winners.try_emplace(key, candidate);
    if (!inserted && replaces(candidate, it->second)) it->second = candidate;
    // Set only after the map has taken its copy of the key. An entry left empty marks a snapshot
    // that is kept without any comparison.
    keys[i] = std::move(key);
  }
  if (winners.empty()) return snapshots;

  std::vector<json> out;
  out.reserve(snapshots.size());
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    // Exactly one index per key matches its winner, so each group leaves one snapshot, at the
    // winner's own place.
    if (!keys[i] || winners.at(*keys[i]).position == i) out.push_back(std::move(snapshots[i]));
  }
  return out;
}

}  // namespace tamsu::desktop::canonical_sessions::chat_sync

#include "tamsu/desktop/canonical_sessions/chat_sync/reads.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "canonical_sessions/chat_sync/snapshot_text.hpp"
#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/compaction.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {

using canonical_sessions::detail::guarded;
using canonical_sessions::detail::Sentence;
using detail::member;
using detail::string_member;
using nlohmann::json;
using session::sqlite::Connection;

namespace {

bool is_text(const json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool still_pending(const json& message) {
  const json* state = member(message, "deliveryState");
  return is_text(state, "processing") || is_text(state, "queued");
}

}  // namespace

std::optional<json> envelope(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  auto bytes = core::text::decode_base64url_strict(text.substr(prefix.size()));
  if (!bytes) return std::nullopt;
  json value = json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

namespace {

bool is_finished_agent_response(const json& response) {
  const std::string* reply = string_member(response, "text");
  return is_text(member(response, "kind"), "agent-response") && !still_pending(response) && reply &&
         !core::text::trim(*reply).empty();
}

bool is_agent_group_message(const json& group) {
  const json* message = member(group, "message");
  return is_text(member(group, "kind"), "group-message") && message && is_text(member(*message, "senderKind"), "agent");
}

// The key of a text that carries the group prefix, from its decoded envelope.
std::optional<std::string> group_unread_key(std::string_view message_id, const std::optional<json>& group) {
  if (!group) return std::nullopt;
  const json* message = member(*group, "message");
  if (!is_text(member(*group, "kind"), "group-message") || !message || message->is_null()) return std::nullopt;
  if (is_text(member(*message, "senderKind"), "agent") && still_pending(*message)) return std::nullopt;
  const std::string* id = string_member(*message, "id");
  if (id && !core::text::trim(*id).empty()) return std::string(core::text::trim(*id));
  return std::string(message_id);
}

}  // namespace

bool is_self_agent_reply(const std::optional<std::string>& text) {
  if (!text) return false;
  if (auto response = envelope(*text, kAgentResponsePrefix)) return is_finished_agent_response(*response);
  if (auto group = envelope(*text, kGroupMessagePrefix)) return is_agent_group_message(*group);
  return false;
}

std::optional<std::string> chat_sync_unread_key(std::string_view message_id, const std::optional<std::string>& text) {
  if (!text || !text->starts_with(kGroupMessagePrefix)) return std::string(message_id);
  return group_unread_key(message_id, envelope(*text, kGroupMessagePrefix));
}

Result<std::int64_t> count_unread(Connection& conn, std::string_view account_id, std::string_view conversation_id,
                                  std::int64_t last_read_sequence) {
  return guarded([&] {
    auto st = conn.cached(R"sql(
SELECT message_id,
  IFNULL(json_type(snapshot_json, '$.sender_account_id') = 'text'
         AND json_extract(snapshot_json, '$.sender_account_id') = ?1, 0),
  CASE WHEN json_type(snapshot_json, '$.content.blocks[0].text') = 'text'
    THEN json_extract(snapshot_json, '$.content.blocks[0].text') END
FROM chat_sync_messages
WHERE account_id = ?1 AND conversation_id = ?2 AND conversation_sequence > ?3
  AND json_extract(snapshot_json, '$.deleted_at') IS NULL)sql");
    st.bind(1, account_id).bind(2, conversation_id).bind(3, last_read_sequence);
    std::unordered_set<std::string> keys;
    while (st.step()) {
      const bool own = st.integer(1) != 0;
      const auto text = st.optional_text(2);
      if (!text || !text->starts_with(kGroupMessagePrefix)) {
        if (!own || is_self_agent_reply(text)) keys.insert(st.text(0));
        continue;
      }
      // The policy's two questions from one decoding of the group envelope.
      const auto group = envelope(*text, kGroupMessagePrefix);
      if (own && !(group && is_agent_group_message(*group))) continue;
      if (auto key = group_unread_key(st.text_view(0), group)) keys.insert(std::move(*key));
    }
    return static_cast<std::int64_t>(keys.size());
  });
}

Result<ChatSyncMessagePage> load_message_page(Connection& conn, std::string_view account_id,
                                              std::string_view conversation_id,
                                              std::optional<std::int64_t> after_sequence, std::int64_t limit) {
  return guarded([&] {
    if (after_sequence && *after_sequence < 0) throw Sentence("Chat sync message page cursor must be non-negative");
    if (limit < 1 || limit > kMessagePageMaxLimit) {
      throw Sentence("Chat sync message page limit must be between 1 and 200");
    }
    // One row past the page tells whether more follow.
    auto st = conn.cached(R"sql(
SELECT snapshot_json, conversation_sequence FROM chat_sync_messages
WHERE account_id = ?1 AND conversation_id = ?2 AND conversation_sequence > ?3
ORDER BY conversation_sequence LIMIT ?4)sql");
    st.bind(1, account_id).bind(2, conversation_id).bind(3, after_sequence.value_or(0)).bind(4, limit + 1);
    ChatSyncMessagePage page;
    page.conversation_id = std::string(conversation_id);
    page.messages.reserve(static_cast<std::size_t>(limit));
    while (st.step()) {
      json snapshot = detail::parse_stored(st.text_view(0));
      if (static_cast<std::int64_t>(page.messages.size()) == limit) {
        page.has_more = true;
        break;
      }
      page.messages.emplace_back(std::move(snapshot));
      page.next_after_sequence = st.integer(1);
    }
    return page;
  });
}

Result<ChatSyncRecoveryMessageIds> load_recovery_message_ids(Connection& conn, std::string_view account_id,
                                                             std::string_view conversation_id) {
  return guarded([&] {
    auto st = conn.cached(
        "SELECT snapshot_json FROM chat_sync_messages WHERE account_id = ?1 AND conversation_id = ?2 "
        "ORDER BY conversation_sequence");
    st.bind(1, account_id).bind(2, conversation_id);
    ChatSyncRecoveryMessageIds out;
    out.conversation_id = std::string(conversation_id);
    for (const json& snapshot : compact_agent_response_snapshots(detail::read_snapshot_rows(st))) {
      if (const std::string* id = string_member(snapshot, "id")) out.message_ids.push_back(*id);
    }
    return out;
  });
}

Result<std::vector<std::string>> load_deleted_message_ids(Connection& conn, std::string_view account_id) {
  return guarded([&] {
    auto st = conn.cached("SELECT message_id FROM chat_sync_message_deletions WHERE account_id = ?1");
    st.bind(1, account_id);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
}

nlohmann::ordered_json to_json(const ChatSyncMessagePage& page) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["conversationId"] = page.conversation_id;
  o["messages"] = nlohmann::ordered_json::array();
  for (const core::json::Tree& message : page.messages) o["messages"].push_back(nlohmann::ordered_json(message.get()));
  o["nextAfterSequence"] = page.next_after_sequence ? nlohmann::ordered_json(*page.next_after_sequence) : nullptr;
  o["hasMore"] = page.has_more;
  return o;
}

nlohmann::ordered_json to_json(const ChatSyncRecoveryMessageIds& ids) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["conversationId"] = ids.conversation_id;
  o["messageIds"] = ids.message_ids;
  return o;
}

}  // namespace tamsu::desktop::canonical_sessions::chat_sync

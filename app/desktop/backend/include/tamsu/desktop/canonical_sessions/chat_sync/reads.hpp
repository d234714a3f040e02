#pragma once
// Reads of the chat-sync cache besides the local state (a page of a
// conversation's messages, the ids for recovery, the tombstoned ids) and the
// unread policy the conversation heads count with.
//
// Cloud messages may carry structured content in the text of their first
// content block: a fixed prefix and a JSON value in unpadded URL-safe base64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::chat_sync {

inline constexpr std::string_view kAgentResponsePrefix = "tamsu-cloud-agent-response:";
inline constexpr std::string_view kGroupMessagePrefix = "tamsu-cloud-group:";
inline constexpr std::int64_t kMessagePageMaxLimit = 200;

// The JSON value after `prefix`, or none: no prefix, malformed base64
// (padding and stray bits included) or bytes that are not JSON.
std::optional<nlohmann::json> envelope(std::string_view text, std::string_view prefix);

// Whether a message sent under the account's own id is an agent's reply
// (and so counts as unread): a finished agent response with text, or a group
// message from an agent.
bool is_self_agent_reply(const std::optional<std::string>& text);

// The key a message counts under, so that snapshots of one group message
// count once; none when it does not count (an agent's group message still
// processing or queued, or an envelope that does not read).
std::optional<std::string> chat_sync_unread_key(std::string_view message_id, const std::optional<std::string>& text);

// The distinct unread keys among the account's cached, not deleted messages
// of the conversation above `last_read_sequence`. The account's own messages
// count only when they are agent replies; the first content block's text
// carries the envelope.
Result<std::int64_t> count_unread(session::sqlite::Connection& conn, std::string_view account_id,
                                  std::string_view conversation_id, std::int64_t last_read_sequence);

struct ChatSyncMessagePage {
  std::string conversation_id;
  std::vector<core::json::Tree> messages;  // the stored snapshots
  std::optional<std::int64_t> next_after_sequence;
  bool has_more = false;
};

struct ChatSyncRecoveryMessageIds {
  std::string conversation_id;
  std::vector<std::string> message_ids;
};

// Up to `limit` (1 to 200) cached messages after `after_sequence` (0 when
// none), by conversation sequence.
Result<ChatSyncMessagePage> load_message_page(session::sqlite::Connection& conn, std::string_view account_id,
                                              std::string_view conversation_id,
                                              std::optional<std::int64_t> after_sequence, std::int64_t limit);

// The ids of the conversation's cached messages, superseded agent-response
// snapshots left out, by conversation sequence.
Result<ChatSyncRecoveryMessageIds> load_recovery_message_ids(session::sqlite::Connection& conn,
                                                             std::string_view account_id,
                                                             std::string_view conversation_id);

// The account's tombstoned message ids, in no particular order.
Result<std::vector<std::string>> load_deleted_message_ids(session::sqlite::Connection& conn,
                                                          std::string_view account_id);

// camelCase records: conversationId, messages, nextAfterSequence, hasMore;
// conversationId, messageIds.
nlohmann::ordered_json to_json(const ChatSyncMessagePage& page);
nlohmann::ordered_json to_json(const ChatSyncRecoveryMessageIds& ids);

}  // namespace tamsu::desktop::canonical_sessions::chat_sync

#pragma once
// The cloud chat stream projected into one account's cache: conversation and
// message snapshots, stream events and the tombstones of deleted messages.
//
// Every operation runs on the caller's connection inside the caller's
// transaction (a batch is stored whole or not at all) and opens none itself.
// Snapshots are stored as compact JSON with object members in ascending byte
// order of their names, never as the text received.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::chat_sync {

inline constexpr std::int64_t kProtocolVersion = 2;
inline constexpr std::string_view kUnknownConversation = "Chat sync event references an unknown conversation";

// "Chat sync snapshot is missing <key>".
std::string missing_field(std::string_view key);

// The member's string trimmed; missing, not a string or blank fails.
Result<std::string> required_text(const nlohmann::json& value, std::string_view key);
// The member as a JSON integer within the signed 64-bit range (no fraction).
Result<std::int64_t> required_i64(const nlohmann::json& value, std::string_view key);
// The member as such an integer, or none for anything else.
std::optional<std::int64_t> optional_i64(const nlohmann::json& value, std::string_view key);

// One stream event (an envelope of protocol version 2).
Result<void> apply_event(session::sqlite::Connection& conn, std::string_view account_id,
                         const nlohmann::json& envelope);

// Stored unless the cached row has a higher version. The snapshot's session
// binding moves to it from any other cached conversation of the account.
Result<void> upsert_conversation(session::sqlite::Connection& conn, std::string_view account_id,
                                 const nlohmann::json& snapshot);

// Why the cache cannot take a message snapshot at all (the sentence
// `upsert_message` fails with: no id, or a live message without its
// conversation, sequence or version), or nothing.
std::optional<std::string> message_snapshot_fault(const nlohmann::json& snapshot);

// Stored unless tombstoned, deleted or older than the cached row; a cached
// message of another id at the same conversation sequence is stale and goes.
Result<void> upsert_message(session::sqlite::Connection& conn, std::string_view account_id,
                            const nlohmann::json& snapshot);

// One member's read and delivery positions; a position that is absent keeps
// the cached one.
struct MemberCursor {
  std::string account_id;
  std::optional<std::int64_t> last_delivered_sequence;
  std::optional<std::int64_t> last_read_sequence;
};
// The replacement of the snapshot's `preferences` (any JSON, also null).
struct PreferencesChange {
  const nlohmann::json* preferences;
};
using ConversationChange = std::variant<MemberCursor, PreferencesChange>;

// Rewrites the cached snapshot of one conversation; its version stays.
// No cached row fails with kUnknownConversation.
Result<void> merge_conversation_projection(session::sqlite::Connection& conn, std::string_view account_id,
                                           std::string_view conversation_id, const ConversationChange& change);

// Tombstones a cloud message: its cached row and its outbox operation go, and
// later snapshots of it are ignored.
Result<void> mark_message_deleted(session::sqlite::Connection& conn, std::string_view account_id,
                                  std::string_view message_id);

}  // namespace tamsu::desktop::canonical_sessions::chat_sync

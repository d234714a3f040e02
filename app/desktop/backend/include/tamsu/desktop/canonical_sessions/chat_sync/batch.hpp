#pragma once
// One batch of the cloud chat stream applied to the signed-in account's
// cache, and the stream position and conversation heads that go with it.
//
// A batch is stored whole or not at all, in one immediate transaction: the
// write lock is taken before the stored stream position is read, so two
// batches on one file (two connections or two processes) apply one after
// the other and each is checked against what the previous one committed.
//
// Use (the command's job):
//   auto result = chat_sync::apply(std::move(request));
//   if (!result.ok()) return Failure{result.error()};

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/canonical_sessions/chat_sync/requests.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::chat_sync {

inline constexpr std::string_view kAccountIdRequired = "Chat sync account id is required";
inline constexpr std::string_view kDifferentAccount = "Chat sync belongs to a different signed-in account";
inline constexpr std::string_view kInvalidAccountStorageRoot = "Invalid account storage root";
inline constexpr std::string_view kStreamSequenceGap = "STREAM_SEQUENCE_GAP: ";

struct ChatSyncCursorState {
  std::string account_id;
  std::optional<std::string> cursor;
  std::int64_t last_stream_seq = 0;  // 0 without a stored position
};

struct ChatSyncConversationHead {
  std::string conversation_id;
  std::string session_id;
  std::int64_t latest_message_sequence = 0;
  std::int64_t last_read_sequence = 0;
  std::int64_t unread_count = 0;
};

struct ChatSyncApplyResult {
  std::string account_id;
  std::optional<std::string> cursor;
  std::int64_t last_stream_seq = 0;
  std::vector<ChatSyncConversationHead> changed_conversation_heads;
};

// The database of the account's cache: with no cloud account signed in the
// store's file (`open_db`); with one, only for that account, the same file
// in the parent of its storage root. `account_id` comes trimmed.
Result<DatabaseConnection> open_account_db(std::string_view account_id);

// Opens the account's database and applies the batch there.
Result<ChatSyncApplyResult> apply(ChatSyncApplyRequest request);

// The batch on `conn`: snapshots, events, pins and visibility, then the
// cursor, in one immediate transaction; the answer is read after the commit.
// An ordinary batch's events must continue the stored stream sequence
// without a gap; a bootstrap batch replaces the account's cached
// conversations and messages and is not checked.
Result<ChatSyncApplyResult> apply_on_connection(session::sqlite::Connection& conn, const ChatSyncApplyRequest& request);

// The account's stored stream position (none: null cursor, sequence 0).
Result<ChatSyncCursorState> load_cursor_state(session::sqlite::Connection& conn, std::string_view account_id);

// The heads of those of `conversation_ids` that are cached, in ascending
// id order: read position of the account's member entry and the number of
// distinct unread keys after it.
Result<std::vector<ChatSyncConversationHead>> load_conversation_heads(session::sqlite::Connection& conn,
                                                                      std::string_view account_id,
                                                                      const std::set<std::string>& conversation_ids);

// The heads of every cached conversation of the account.
Result<std::vector<ChatSyncConversationHead>> load_all_conversation_heads(session::sqlite::Connection& conn,
                                                                          std::string_view account_id);

// camelCase in declared order; an absent cursor is null.
nlohmann::ordered_json to_json(const ChatSyncCursorState& state);
nlohmann::ordered_json to_json(const ChatSyncConversationHead& head);
nlohmann::ordered_json to_json(const ChatSyncApplyResult& result);

}  // namespace tamsu::desktop::canonical_sessions::chat_sync

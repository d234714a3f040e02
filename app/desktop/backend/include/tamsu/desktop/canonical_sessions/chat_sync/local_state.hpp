#pragma once
// What the chat-sync cache holds for one account, as the interface restores
// it: the whole cached state (with a window of each conversation's recent
// messages), the cached conversations, which stretch of each conversation's
// history is cached, and the cached messages that carry a client message id.
//
// None of these reads changes the database. `load_state` reads inside one
// read transaction, so a batch another connection commits is seen whole or
// not at all; the others are single statements.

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

// Recent messages per conversation that the local state reads at most.
inline constexpr std::int64_t kRecentMessageWindow = 64;

struct ChatSyncLocalState {
  std::vector<core::json::Tree> pin_events;
  bool pin_cache_ready = false;
  core::json::OptionalTree visibility;
  std::string account_id;
  std::optional<std::string> cursor;
  std::int64_t last_stream_seq = 0;
  std::vector<core::json::Tree> conversations;
  std::vector<core::json::Tree> messages;
};

struct ChatSyncConversationCoverage {
  std::string conversation_id;
  std::int64_t earliest_sequence = 0;
  std::int64_t latest_sequence = 0;
  std::int64_t message_count = 0;
};

struct ChatSyncMessageRef {
  std::string id;
  std::string client_message_id;
  std::string conversation_id;
};

// The cursor, every cached conversation, and the messages to show: all of
// a direct conversation's recent window, of any other only its newest
// message and its newest model change; then the pin events and visibility.
Result<ChatSyncLocalState> load_state(session::sqlite::Connection& conn, std::string_view account_id);

// Every cached conversation snapshot, by conversation id.
Result<std::vector<nlohmann::json>> load_conversations(session::sqlite::Connection& conn, std::string_view account_id);

// Per conversation with cached messages: its lowest and highest cached
// sequence and how many are cached, by conversation id.
Result<std::vector<ChatSyncConversationCoverage>> load_coverage(session::sqlite::Connection& conn,
                                                                std::string_view account_id);

// The cached messages with a client message id of the given conversations
// (trimmed, blank and repeated ids dropped, in ascending order), each
// conversation's by sequence.
Result<std::vector<ChatSyncMessageRef>> load_message_refs(session::sqlite::Connection& conn,
                                                          std::string_view account_id,
                                                          const std::vector<std::string>& conversation_ids);

namespace detail {
// The recent-message query of `load_state` (?1 the account, ?2 the window),
// for measuring it alone.
extern const std::string_view kRecentMessagesSql;
}  // namespace detail

// camelCase in declared order, except the reference's snake_case keys
// (id, client_message_id, conversation_id).
nlohmann::ordered_json to_json(const ChatSyncLocalState& state);
nlohmann::ordered_json to_json(const ChatSyncConversationCoverage& coverage);
nlohmann::ordered_json to_json(const ChatSyncMessageRef& ref);

}  // namespace tamsu::desktop::canonical_sessions::chat_sync

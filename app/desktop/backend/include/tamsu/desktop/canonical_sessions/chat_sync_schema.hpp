#pragma once
// The chat-sync cache's tables: their part of the creation batch, the two
// columns `chat_sync_messages` projects from its snapshots, and the copy of
// the older `chat_sync_v2_` tables.

#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions {

// The chat-sync tables and their indexes, ending the schema script.
extern const std::string_view kChatSyncSchemaScript;

// Whether "PRAGMA table_info(chat_sync_messages)" names this column, byte for byte.
Result<bool> table_has_column(session::sqlite::Connection& conn, std::string_view column);

// Adds and fills one projection column of `chat_sync_messages` when it is
// missing, inside an immediate transaction. `column` and `path` are fixed
// texts of ours, written into the statement.
Result<void> ensure_projection_column(session::sqlite::Connection& conn, std::string_view column,
                                      std::string_view path);

// `idx_chat_sync_message_kind`, made once the projection columns exist.
Result<void> ensure_message_kind_index(session::sqlite::Connection& conn);

// Moves the rows of the legacy tables that exist into the current ones (rows
// whose keys are taken stay out) and drops them, in one immediate transaction
// that is rolled back on failure.
Result<void> copy_legacy_chat_sync_tables(session::sqlite::Connection& conn);

}  // namespace tamsu::desktop::canonical_sessions

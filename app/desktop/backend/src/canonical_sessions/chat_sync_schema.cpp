#include "tamsu/desktop/canonical_sessions/chat_sync_schema.hpp"

#include <array>
#include <string>

#include "canonical_sessions/guard.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions {

using session::sqlite::Connection;

const std::string_view kChatSyncSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS chat_sync_state (
  account_id TEXT PRIMARY KEY,
  cursor TEXT NOT NULL,
  last_stream_seq INTEGER NOT NULL CHECK(last_stream_seq >= 0),
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_sync_pin_events (
  account_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  conversation_id TEXT,
  stream_seq INTEGER NOT NULL,
  event_json TEXT NOT NULL,
  PRIMARY KEY (account_id, event_id)
);
CREATE TABLE IF NOT EXISTS chat_sync_visibility (
  account_id TEXT PRIMARY KEY,
  snapshot_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_sync_conversations (
  account_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  client_session_id TEXT,
  version INTEGER NOT NULL CHECK(version >= 1),
  snapshot_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (account_id, conversation_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_sync_conversation_session
  ON chat_sync_conversations(account_id, client_session_id) WHERE client_session_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS chat_sync_messages (
  account_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  client_message_id TEXT,
  message_kind TEXT,
  conversation_id TEXT NOT NULL,
  conversation_sequence INTEGER NOT NULL CHECK(conversation_sequence >= 1),
  version INTEGER NOT NULL CHECK(version >= 1),
  snapshot_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (account_id, message_id),
  UNIQUE (account_id, conversation_id, conversation_sequence)
);
CREATE INDEX IF NOT EXISTS idx_chat_sync_message_history
  ON chat_sync_messages(account_id, conversation_id, conversation_sequence DESC);
CREATE TABLE IF NOT EXISTS chat_sync_message_deletions (
  account_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  PRIMARY KEY (account_id, message_id)
);
CREATE TABLE IF NOT EXISTS chat_sync_pending_operations (
  account_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  operation_kind TEXT NOT NULL CHECK(operation_kind IN ('send_message')),
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending', 'failed')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK(attempt_count >= 0),
  next_attempt_at_ms INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (account_id, operation_id)
);
CREATE INDEX IF NOT EXISTS idx_chat_sync_pending_due
  ON chat_sync_pending_operations(account_id, status, next_attempt_at_ms, created_at_ms);
)sql";

namespace {

void rollback_quietly(Connection& conn) {
  try {
    conn.exec("ROLLBACK;");
  } catch (const std::exception&) {
    // The failure that led here is the one reported.
  }
}

struct LegacyPair {
  const char* legacy;
  const char* current;
};

constexpr std::array<LegacyPair, 4> kLegacyPairs{{
    {"chat_sync_v2_state", "chat_sync_state"},
    {"chat_sync_v2_conversations", "chat_sync_conversations"},
    {"chat_sync_v2_messages", "chat_sync_messages"},
    {"chat_sync_v2_pending_operations", "chat_sync_pending_operations"},
}};

}  // namespace

Result<bool> table_has_column(Connection& conn, std::string_view column) {
  return detail::guarded([&] {
    auto st = conn.prepare("PRAGMA table_info(chat_sync_messages)");
    while (st.step()) {
      if (st.text_view(1) == column) return true;
    }
    return false;
  });
}

Result<void> ensure_projection_column(Connection& conn, std::string_view column, std::string_view path) {
  auto present = table_has_column(conn, column);
  if (!present) return Failure{present.error()};
  if (*present) return {};
  auto begun = detail::guarded([&] { conn.exec("BEGIN IMMEDIATE;"); });
  if (!begun) return begun;
  // Another process may have added it while this one waited for the write lock.
  present = table_has_column(conn, column);
  if (!present) {
    rollback_quietly(conn);
    return Failure{present.error()};
  }
  if (*present) return detail::guarded([&] { conn.exec("COMMIT;"); });
  std::string c(column);
  std::string batch = "ALTER TABLE chat_sync_messages ADD COLUMN " + c + " TEXT;\nUPDATE chat_sync_messages SET " + c +
                      " = json_extract(snapshot_json, '" + std::string(path) + "') WHERE " + c + " IS NULL;";
  auto filled = detail::guarded([&] { conn.exec(batch.c_str()); });
  if (!filled) {
    rollback_quietly(conn);
    return filled;
  }
  return detail::guarded([&] { conn.exec("COMMIT;"); });
}

Result<void> ensure_message_kind_index(Connection& conn) {
  return detail::guarded([&] {
    conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_chat_sync_message_kind ON chat_sync_messages(account_id, message_kind, "
        "conversation_id, conversation_sequence DESC);");
  });
}

Result<void> copy_legacy_chat_sync_tables(Connection& conn) {
  std::string script;
  for (const auto& pair : kLegacyPairs) {
    auto exists = table_exists(conn, pair.legacy);
    if (!exists) return Failure{exists.error()};
    if (!*exists) continue;
    if (std::string_view(pair.legacy) == "chat_sync_v2_messages") {
      script +=
          "INSERT OR IGNORE INTO chat_sync_messages (account_id, message_id, client_message_id, message_kind, "
          "conversation_id, conversation_sequence, version, snapshot_json, updated_at_ms) SELECT account_id, "
          "message_id, json_extract(snapshot_json, '$.client_message_id'), json_extract(snapshot_json, '$.kind'), "
          "conversation_id, conversation_sequence, version, snapshot_json, updated_at_ms FROM chat_sync_v2_messages;\n";
    } else {
      script += std::string("INSERT OR IGNORE INTO ") + pair.current + " SELECT * FROM " + pair.legacy + ";\n";
    }
    script += std::string("DROP TABLE ") + pair.legacy + ";\n";
  }
  if (script.empty()) return {};
  script = "BEGIN IMMEDIATE;\n" + script + "COMMIT;";
  auto copied = detail::guarded([&] { conn.exec(script.c_str()); });
  if (!copied) rollback_quietly(conn);
  return copied;
}

}  // namespace tamsu::desktop::canonical_sessions

/*
 * Checks how a canonical session database is created, upgraded or refused. open returns a
 * connection to an initialized file, while raw returns a bare one on which a test can build an old
 * layout and call initialize_schema itself. The stored version picks the path: below 4 or missing
 * is migrated, 4 is left alone, and a newer or malformed value is refused without changes.
 * Migration also moves rows from the chat_sync_v2 tables into the current ones, as one unit. Tests
 * in two stages close the first connection by ending a block before they reopen the file.
 */
#include "tamsu/desktop/canonical_sessions/schema.hpp"

#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "canonical_sessions/store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync_schema.hpp"

namespace tamsu::desktop::canonical_sessions {
namespace {

using session::sqlite::Connection;
using testing_support::StoreTest;

class SchemaTest : public StoreTest {
 protected:
  std::string version(Connection& conn) {
    return text(conn, "SELECT value FROM canonical_schema_meta WHERE key = 'version'");
  }
  // "name TYPE [nn] [pkN] [=default]" per column, in table order.
  std::vector<std::string> columns(Connection& conn, const std::string& table) {
    std::vector<std::string> out;
    auto st = conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
    st.bind(1, table);
    while (st.step()) {
      std::string c = st.text(0) + " " + st.text(1);
      if (st.integer(2)) c += " nn";
      // The pk value is the column's place in the primary key, counted from 1, and 0 for other
      // columns. The second key column of session_participants thus reads "identity_id TEXT nn
      // pk2".
      if (st.integer(4)) c += " pk" + std::to_string(st.integer(4));
      // SQLite reports a default as SQL text, so quotes stay in: 'active' gives ='active', and an
      // empty string default gives =''.
      if (auto d = st.optional_text(3)) c += " =" + *d;
      out.push_back(c);
    }
    return out;
  }
};

TEST_F(SchemaTest, NewFileGetsEveryTableIndexVersionAndOneProfile) {
  auto conn = open();
  // Column order is part of the check, and tests below rely on it when they insert rows without
  // naming columns. A TEXT primary key shows pk1 without nn, because SQLite does not imply NOT
  // NULL for it; the composite keys here state it themselves.
  std::map<std::string, std::vector<std::string>> expected = {
      {"canonical_schema_meta", {"key TEXT pk1", "value TEXT nn"}},
      {"local_profile",
       {"id TEXT pk1", "display_name TEXT", "human_identity_id TEXT", "active_agent_identity_id TEXT",
        "storage_root TEXT nn", "created_at_ms INTEGER nn", "updated_at_ms INTEGER nn"}},
      {"identities",
       {"id TEXT pk1", "kind TEXT nn", "display_name TEXT nn", "owner_identity_id TEXT", "source TEXT nn",
        "source_host_id TEXT", "bridge_node_id TEXT", "human_id TEXT", "agent_id TEXT", "avatar_key TEXT nn",
        "profile_image_url TEXT", "metadata_json TEXT", "created_at_ms INTEGER nn", "updated_at_ms INTEGER nn"}},
      {"sessions",
       {"id TEXT pk1", "kind TEXT nn", "title TEXT nn", "status TEXT nn ='active'", "created_by_identity_id TEXT nn",
        "primary_identity_id TEXT", "project_id TEXT", "project_name TEXT", "relationship_identity_id TEXT",
        "metadata_json TEXT", "created_at_ms INTEGER nn", "updated_at_ms INTEGER nn", "last_message_at_ms INTEGER"}},
      {"session_participants",
       {"session_id TEXT nn pk1", "identity_id TEXT nn pk2", "role TEXT nn", "state TEXT nn ='active'",
        "added_by_identity_id TEXT", "added_at_ms INTEGER nn", "last_seen_at_ms INTEGER", "last_read_message_id TEXT",
        "metadata_json TEXT"}},
      {"session_messages",
       {"id TEXT pk1", "session_id TEXT nn", "sender_identity_id TEXT nn", "sender_role TEXT nn",
        "message_kind TEXT nn", "content_text TEXT nn =''", "content_json TEXT", "parent_message_id TEXT",
        "delegated_exchange_id TEXT", "status TEXT nn", "sequence_num INTEGER nn", "created_at_ms INTEGER nn",
        "updated_at_ms INTEGER nn", "content_hash TEXT", "source_transport TEXT", "source_event_id TEXT"}},
      {"delegated_exchanges",
       {"id TEXT pk1", "session_id TEXT nn", "initiator_identity_id TEXT nn", "target_identity_id TEXT nn",
        "trigger_message_id TEXT", "request_message_id TEXT", "response_message_id TEXT", "transport TEXT nn",
        "bridge_host_id TEXT", "bridge_conversation_id TEXT", "bridge_request_id TEXT", "context_policy TEXT nn",
        "status TEXT nn", "error TEXT", "created_at_ms INTEGER nn", "updated_at_ms INTEGER nn"}},
      {"presence",
       {"identity_id TEXT pk1", "status TEXT nn", "session_id TEXT", "detail TEXT", "updated_at_ms INTEGER nn",
        "expires_at_ms INTEGER"}},
      {"context_snapshots",
       {"id TEXT pk1", "profile_id TEXT nn", "session_id TEXT nn", "agent_identity_id TEXT nn", "provider TEXT nn",
        "model TEXT nn", "prompt_hash TEXT nn", "project_context_hash TEXT", "participant_hash TEXT nn",
        "upto_message_id TEXT", "message_range_hash TEXT nn", "summary_text TEXT", "summary_json TEXT",
        "token_count INTEGER", "created_at_ms INTEGER nn", "invalidated_at_ms INTEGER"}},
      {"kv_cache_entries",
       {"key_hash TEXT pk1", "profile_id TEXT nn", "session_id TEXT", "agent_identity_id TEXT", "provider TEXT",
        "model TEXT", "value_json TEXT", "value_blob_path TEXT", "metadata_json TEXT", "created_at_ms INTEGER nn",
        "updated_at_ms INTEGER nn", "expires_at_ms INTEGER"}},
      {"chat_sync_state",
       {"account_id TEXT pk1", "cursor TEXT nn", "last_stream_seq INTEGER nn", "updated_at_ms INTEGER nn"}},
      {"chat_sync_pin_events",
       {"account_id TEXT nn pk1", "event_id TEXT nn pk2", "conversation_id TEXT", "stream_seq INTEGER nn",
        "event_json TEXT nn"}},
      {"chat_sync_visibility", {"account_id TEXT pk1", "snapshot_json TEXT nn"}},
      {"chat_sync_conversations",
       {"account_id TEXT nn pk1", "conversation_id TEXT nn pk2", "client_session_id TEXT", "version INTEGER nn",
        "snapshot_json TEXT nn", "updated_at_ms INTEGER nn"}},
      {"chat_sync_messages",
       {"account_id TEXT nn pk1", "message_id TEXT nn pk2", "client_message_id TEXT", "message_kind TEXT",
        "conversation_id TEXT nn", "conversation_sequence INTEGER nn", "version INTEGER nn", "snapshot_json TEXT nn",
        "updated_at_ms INTEGER nn"}},
      {"chat_sync_message_deletions", {"account_id TEXT nn pk1", "message_id TEXT nn pk2"}},
      {"chat_sync_pending_operations",
       {"account_id TEXT nn pk1", "operation_id TEXT nn pk2", "operation_kind TEXT nn", "payload_json TEXT nn",
        "status TEXT nn ='pending'", "attempt_count INTEGER nn =0", "next_attempt_at_ms INTEGER nn =0",
        "last_error TEXT", "created_at_ms INTEGER nn", "updated_at_ms INTEGER nn"}},
  };
  std::set<std::string> tables;
  {
    auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (st.step()) tables.insert(st.text(0));
  }
  // The map above has 17 entries, so an unexpected extra table fails here, which the loop over
  // expected tables would not notice. An AUTOINCREMENT column would also break the count, since
  // SQLite then adds its own sqlite_sequence table.
  EXPECT_EQ(tables.size(), 17u);
  for (const auto& [table, cols] : expected) {
    EXPECT_TRUE(tables.count(table)) << table;
    EXPECT_EQ(columns(conn, table), cols) << table;
  }

  // Index name -> "table(columns) unique partial".
  std::map<std::string, std::string> indexes;
  {
    auto st = conn.prepare(
        "SELECT m.name, m.tbl_name, il.\"unique\", il.partial FROM sqlite_master m "
        "JOIN pragma_index_list(m.tbl_name) il ON il.name = m.name WHERE m.type = 'index' AND m.sql IS NOT NULL");
    while (st.step()) {
      std::string cols;
      // index_xinfo is used because index_info does not report descending order. It also lists the
      // rowid that SQLite appends to an index, and key = 1 filters that out.
      auto info = conn.prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1");
      info.bind(1, st.text(0));
      while (info.step()) cols += (cols.empty() ? "" : ",") + info.text(0) + (info.integer(1) ? " DESC" : "");
      // An index on two columns with both flags reads, for example,
      // "session_messages(source_transport,source_event_id) unique partial".
      indexes[st.text(0)] =
          st.text(1) + "(" + cols + ")" + (st.integer(2) ? " unique" : "") + (st.integer(3) ? " partial" : "");
    }
  }
  std::map<std::string, std::string> expected_indexes = {
      {"idx_identities_kind", "identities(kind)"},
      {"idx_identities_human_id", "identities(human_id)"},
      {"idx_identities_agent_id", "identities(agent_id)"},
      {"idx_identities_bridge_node", "identities(bridge_node_id)"},
      {"idx_sessions_updated", "sessions(updated_at_ms DESC)"},
      {"idx_sessions_primary_identity", "sessions(primary_identity_id)"},
      {"idx_sessions_relationship_identity", "sessions(relationship_identity_id)"},
      {"idx_session_participants_identity", "session_participants(identity_id)"},
      {"idx_session_messages_session_seq", "session_messages(session_id,sequence_num)"},
      {"idx_session_messages_timeline", "session_messages(session_id,created_at_ms,sequence_num,id)"},
      {"idx_session_messages_source_event", "session_messages(source_transport,source_event_id) unique partial"},
      {"idx_delegated_exchanges_session", "delegated_exchanges(session_id)"},
      {"idx_delegated_exchanges_bridge_request", "delegated_exchanges(bridge_request_id)"},
      {"idx_context_snapshots_lookup",
       "context_snapshots(profile_id,session_id,agent_identity_id,provider,model,prompt_hash,participant_hash,"
       "message_range_hash)"},
      {"idx_chat_sync_conversation_session", "chat_sync_conversations(account_id,client_session_id) unique partial"},
      {"idx_chat_sync_message_history", "chat_sync_messages(account_id,conversation_id,conversation_sequence DESC)"},
      {"idx_chat_sync_message_kind",
       "chat_sync_messages(account_id,message_kind,conversation_id,conversation_sequence DESC)"},
      {"idx_chat_sync_pending_due", "chat_sync_pending_operations(account_id,status,next_attempt_at_ms,created_at_ms)"},
  };
  // Whole maps are compared, so a missing index, an extra one and a changed column order all fail.
  EXPECT_EQ(indexes, expected_indexes);

  EXPECT_EQ(version(conn), "4");
  EXPECT_EQ(scalar(conn, "PRAGMA foreign_keys"), 1);
  // open has already created the profile, so this call must find that row; the count of 1 below
  // shows that no second one is added.
  auto profile = ensure_local_profile(conn);
  ASSERT_TRUE(profile.ok()) << profile.error();
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM local_profile"), 1);
  // The id is derived from the storage directory, so the same directory gives the same profile id.
  EXPECT_EQ(profile->id, stable_profile_id(dir_.path()));
  EXPECT_EQ(profile->display_name, "Local profile");
  EXPECT_EQ(profile->human_identity_id, std::nullopt);
  EXPECT_EQ(profile->active_agent_identity_id, std::nullopt);
  EXPECT_EQ(profile->storage_root, dir_.path().string());
  EXPECT_EQ(profile->created_at_ms, kNow);
  EXPECT_EQ(profile->updated_at_ms, kNow);

  // The script runs again on a finished file without effect.
  conn.exec(schema_script().c_str());
  EXPECT_EQ(version(conn), "4");
}

TEST_F(SchemaTest, ChecksAndPartialUniqueIndexesHold) {
  auto conn = open();
  // True means SQLite refused the statement. Any other exception type escapes and fails the test,
  // and a statement that succeeds leaves its row behind for the later checks.
  auto fails = [&](const std::string& sql) {
    try {
      conn.exec(sql.c_str());
      return false;
    } catch (const session::sqlite::Error&) {
      return true;
    }
  };
  // The row has a value for each of the 14 columns and fills the NOT NULL ones, which leaves the
  // kind 'bot' as the reason for the refusal.
  EXPECT_TRUE(
      fails("INSERT INTO identities VALUES ('x','bot','X',NULL,'local',NULL,NULL,NULL,NULL,'x',NULL,NULL,1,1)"));
  // A negative stream number is refused.
  EXPECT_TRUE(fails("INSERT INTO chat_sync_state VALUES ('a','c',-1,1)"));
  // Version 0 is refused, while the same kind of row with version 1 is accepted further down.
  EXPECT_TRUE(fails("INSERT INTO chat_sync_conversations VALUES ('a','c',NULL,0,'{}',1)"));
  EXPECT_TRUE(
      fails("INSERT INTO chat_sync_pending_operations (account_id, operation_id, operation_kind, "
            "payload_json, created_at_ms, updated_at_ms) VALUES ('a','o','other','{}',1,1)"));
  // The operation kind is a valid one this time, so the refusal comes from the status 'x' alone.
  EXPECT_TRUE(
      fails("INSERT INTO chat_sync_pending_operations (account_id, operation_id, operation_kind, "
            "payload_json, status, created_at_ms, updated_at_ms) VALUES ('a','o','send_message','{}','x',1,1)"));
  const char* message =
      "INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, status, "
      "sequence_num, created_at_ms, updated_at_ms, source_transport, source_event_id) VALUES ";
  // m1 and m2 share a transport but have no event id, and both must be accepted, since the unique
  // index skips such rows. m4 repeats the pair ('t','e') of m3 and is refused although its id and
  // sequence number are new.
  conn.exec((std::string(message) + "('m1','s','h','user','text','sent',1,1,1,'t',NULL)").c_str());
  conn.exec((std::string(message) + "('m2','s','h','user','text','sent',2,1,1,'t',NULL)").c_str());
  conn.exec((std::string(message) + "('m3','s','h','user','text','sent',3,1,1,'t','e')").c_str());
  EXPECT_TRUE(fails(std::string(message) + "('m4','s','h','user','text','sent',4,1,1,'t','e')"));
  // The insert does not name content_text, so the column default has to fill it.
  EXPECT_EQ(text(conn, "SELECT content_text FROM session_messages WHERE id = 'm1'"), "");
  // Two conversations of one account may both lack a client session. Only a repeated real value,
  // such as 's' for c4, breaks the index.
  conn.exec(
      "INSERT INTO chat_sync_conversations VALUES ('a','c1','s',1,'{}',1), ('a','c2',NULL,1,'{}',1), "
      "('a','c3',NULL,1,'{}',1)");
  EXPECT_TRUE(fails("INSERT INTO chat_sync_conversations VALUES ('a','c4','s',1,'{}',1)"));
}

// The outcome picks the branch of the test. Any text other than the two fixed words is also the
// exact error message expected.
struct VersionCase {
  const char* stored;
  const char* outcome;  // "current", "migrated" or the refusal
};

TEST_F(SchemaTest, VersionRowDecidesMigrationOrRefusal) {
  // The value must be a whole number with an optional sign, with nothing before or after it, so
  // "+4" counts as 4 but " 4" and "4.0" are invalid. The value of twenty nines does not fit in 64
  // bits and is reported as invalid, not as a newer version.
  const VersionCase cases[] = {
      {"3", "migrated"},
      {"0", "migrated"},
      {"-1", "migrated"},
      {"+4", "current"},
      {"4", "current"},
      {" 4", "Invalid canonical schema version"},
      {"4.0", "Invalid canonical schema version"},
      {"abc", "Invalid canonical schema version"},
      {"", "Invalid canonical schema version"},
      {"+", "Invalid canonical schema version"},
      {"99999999999999999999", "Invalid canonical schema version"},
      {"5", "Canonical database requires a newer version of Tamsu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("version \"") + c.stored + "\"");
    // Each case starts from a new file, or creating the meta table again would fail. The
    // connection of the previous case is already closed, as it lives only for one pass of the
    // loop.
    std::filesystem::remove(db_path());
    auto conn = raw();
    // Only the meta table is made, so whether the sessions table exists afterwards tells if the
    // schema script ran.
    conn.exec("CREATE TABLE canonical_schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    auto st = conn.prepare("INSERT INTO canonical_schema_meta VALUES ('version', ?1)");
    st.bind(1, c.stored);
    st.run();
    auto r = initialize_schema(conn);
    const std::string outcome = c.outcome;
    if (outcome == "migrated") {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(version(conn), "4");
      EXPECT_EQ(scalar(conn, "SELECT count(*) FROM local_profile"), 1);
    } else if (outcome == "current") {
      ASSERT_TRUE(r.ok()) << r.error();
      // The stored text is compared as written: "+4" must stay "+4", because a current file does
      // not get its version rewritten.
      EXPECT_EQ(version(conn), c.stored);
      EXPECT_FALSE(table_exists(conn, "sessions").value()) << "a current file is not migrated";
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), outcome);
      // A refusal must leave the file as it was, with the same version text and no new tables, so
      // that a newer program can still use it.
      EXPECT_EQ(version(conn), c.stored);
      EXPECT_FALSE(table_exists(conn, "sessions").value());
    }
  }
}

TEST_F(SchemaTest, MetaTableWithoutVersionRowIsMigrated) {
  auto conn = raw();
  conn.exec(
      "CREATE TABLE canonical_schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO canonical_schema_meta VALUES ('other', 'x')");
  // A missing version row is an ordinary "not current" answer, not an error.
  EXPECT_FALSE(schema_is_current(conn).value());
  ASSERT_TRUE(initialize_schema(conn).ok());
  EXPECT_EQ(version(conn), "4");
  // Migration may touch only its own key, so other rows in the meta table survive.
  EXPECT_EQ(text(conn, "SELECT value FROM canonical_schema_meta WHERE key = 'other'"), "x");
}

TEST_F(SchemaTest, OldMessageTableGainsFilledProjectionColumnsThenTheKindIndex) {
  auto conn = raw();
  // This older layout lacks client_message_id and message_kind. The kind index covers
  // message_kind, so migration has to add the column before it creates the index.
  conn.exec(R"sql(
    CREATE TABLE chat_sync_messages (account_id TEXT NOT NULL, message_id TEXT NOT NULL, conversation_id TEXT NOT NULL,
      conversation_sequence INTEGER NOT NULL, version INTEGER NOT NULL, snapshot_json TEXT NOT NULL,
      updated_at_ms INTEGER NOT NULL, PRIMARY KEY (account_id, message_id));
    INSERT INTO chat_sync_messages VALUES
      ('a', 'm1', 'c', 1, 1, '{"kind":"text","client_message_id":"cm1"}', 1),
      ('a', 'm2', 'c', 2, 1, '{"body":"x"}', 1);
  )sql");
  ASSERT_TRUE(initialize_schema(conn).ok());
  EXPECT_TRUE(table_has_column(conn, "client_message_id").value());
  EXPECT_TRUE(table_has_column(conn, "message_kind").value());
  // The lookup compares names with case, although SQLite itself would treat both spellings as the
  // same column.
  EXPECT_FALSE(table_has_column(conn, "MESSAGE_KIND").value());
  // In SQL, joining with NULL gives NULL, so "text/cm1" appears only if both columns were filled
  // from the snapshot.
  EXPECT_EQ(text(conn,
                 "SELECT message_kind || '/' || client_message_id FROM chat_sync_messages WHERE message_id = "
                 "'m1'"),
            "text/cm1");
  // The snapshot of m2 has neither key, so its columns stay NULL rather than becoming empty
  // strings.
  EXPECT_EQ(scalar(conn,
                   "SELECT count(*) FROM chat_sync_messages WHERE message_id = 'm2' AND message_kind IS NULL "
                   "AND client_message_id IS NULL"),
            1);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_chat_sync_message_kind'"), 1);
  // Adding a column that is there is a no-op.
  EXPECT_TRUE(ensure_projection_column(conn, "message_kind", "$.kind").ok());
}

// Legacy tables with rows that either clash or move. Account a, conversation c1 and messages m1
// and m2 meet rows that the move test stores first; account b, c2, m3 and the operation have no
// counterpart and must arrive.
constexpr const char* kLegacyTables = R"sql(
  CREATE TABLE chat_sync_v2_state (account_id TEXT PRIMARY KEY, cursor TEXT NOT NULL,
    last_stream_seq INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
  CREATE TABLE chat_sync_v2_conversations (account_id TEXT NOT NULL, conversation_id TEXT NOT NULL,
    client_session_id TEXT, version INTEGER NOT NULL, snapshot_json TEXT NOT NULL, updated_at_ms INTEGER NOT NULL);
  CREATE TABLE chat_sync_v2_messages (account_id TEXT NOT NULL, message_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL, conversation_sequence INTEGER NOT NULL, version INTEGER NOT NULL,
    snapshot_json TEXT NOT NULL, updated_at_ms INTEGER NOT NULL);
  CREATE TABLE chat_sync_v2_pending_operations (account_id TEXT NOT NULL, operation_id TEXT NOT NULL,
    operation_kind TEXT NOT NULL, payload_json TEXT NOT NULL, status TEXT NOT NULL, attempt_count INTEGER NOT NULL,
    next_attempt_at_ms INTEGER NOT NULL, last_error TEXT, created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL);
  INSERT INTO chat_sync_v2_state VALUES ('a', 'legacy-cursor', 9, 1), ('b', 'b-cursor', 3, 1);
  INSERT INTO chat_sync_v2_conversations VALUES ('a', 'c1', 's1', 2, '{"v":"legacy"}', 1), ('a', 'c2', NULL, 1, '{}', 1);
  INSERT INTO chat_sync_v2_messages VALUES
    ('a', 'm1', 'c1', 1, 1, '{"v":"legacy"}', 1),
    ('a', 'm2', 'c1', 2, 1, '{"v":"legacy-seq"}', 1),
    ('a', 'm3', 'c1', 3, 1, '{"kind":"text","client_message_id":"cm3"}', 1);
  INSERT INTO chat_sync_v2_pending_operations VALUES ('a', 'op', 'send_message', '{}', 'pending', 0, 0, NULL, 1, 1);
)sql";

TEST_F(SchemaTest, LegacyTablesMoveIntoCurrentOnesKeepingRowsAlreadyThere) {
  {
    auto conn = open();  // a current file, then the legacy tables appear beside it
    // The version is set back to 3 because a file at version 4 is not migrated and would keep its
    // legacy tables. Message x2 takes sequence 2 of c1, the place legacy m2 wants, while m1 sits
    // at sequence 10, so it clashes with legacy m1 by id only.
    conn.exec(R"sql(
      INSERT INTO chat_sync_state VALUES ('a', 'current-cursor', 12, 5);
      INSERT INTO chat_sync_conversations VALUES ('a', 'c1', 's1', 7, '{"v":"current"}', 5);
      INSERT INTO chat_sync_messages (account_id, message_id, conversation_id, conversation_sequence, version,
        snapshot_json, updated_at_ms) VALUES ('a', 'm1', 'c1', 10, 1, '{"v":"current"}', 5),
        ('a', 'x2', 'c1', 2, 1, '{"v":"current-seq"}', 5);
      UPDATE canonical_schema_meta SET value = '3';
    )sql");
    conn.exec(kLegacyTables);
  }
  // Opening the file again is what runs the migration over both sets of tables.
  auto conn = open();
  EXPECT_EQ(version(conn), "4");
  for (const char* legacy : {"chat_sync_v2_state", "chat_sync_v2_conversations", "chat_sync_v2_messages",
                             "chat_sync_v2_pending_operations"}) {
    EXPECT_FALSE(table_exists(conn, legacy).value()) << legacy;
  }
  // For account a the row already in the current table wins, while account b exists only in the
  // legacy table and is copied.
  EXPECT_EQ(text(conn, "SELECT cursor FROM chat_sync_state WHERE account_id = 'a'"), "current-cursor");
  EXPECT_EQ(text(conn, "SELECT cursor FROM chat_sync_state WHERE account_id = 'b'"), "b-cursor");
  EXPECT_EQ(text(conn, "SELECT snapshot_json FROM chat_sync_conversations WHERE conversation_id = 'c1'"),
            R"({"v":"current"})");
  // One is the c1 that was kept, the other is c2, which moved.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_conversations"), 2);
  // m1 collides on its key, m2 on (account, conversation, sequence); m3 moves with its projections.
  EXPECT_EQ(text(conn, "SELECT snapshot_json FROM chat_sync_messages WHERE message_id = 'm1'"), R"({"v":"current"})");
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_messages WHERE message_id = 'm2'"), 0);
  // The legacy table has no such columns, so both values must have been read from the JSON
  // snapshot during the move.
  EXPECT_EQ(text(conn,
                 "SELECT message_kind || '/' || client_message_id FROM chat_sync_messages WHERE message_id = "
                 "'m3'"),
            "text/cm3");
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_pending_operations"), 1);
}

TEST_F(SchemaTest, LegacyMessagesAloneLeaveTheOtherTablesAlone) {
  {
    auto conn = raw();
    // Only one of the four legacy tables exists, so each copy must depend on its own source table
    // and not on the whole set. There is no meta table either, and the file still has to be
    // migrated.
    conn.exec(R"sql(
      CREATE TABLE chat_sync_v2_messages (account_id TEXT NOT NULL, message_id TEXT NOT NULL,
        conversation_id TEXT NOT NULL, conversation_sequence INTEGER NOT NULL, version INTEGER NOT NULL,
        snapshot_json TEXT NOT NULL, updated_at_ms INTEGER NOT NULL);
      INSERT INTO chat_sync_v2_messages VALUES ('a', 'm1', 'c', 1, 1, '{"kind":"text"}', 1);
    )sql");
  }
  auto conn = open();
  EXPECT_FALSE(table_exists(conn, "chat_sync_v2_messages").value());
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_messages"), 1);
  // The current state table is created but gets no rows, since there was no legacy state to copy.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_state"), 0);
}

TEST_F(SchemaTest, FailedLegacyCopyRollsBackEveryCopyAndDrop) {
  {
    auto conn = raw();
    conn.exec(kLegacyTables);
    // A pending-operations table of another shape: its copy fails after the others ran.
    conn.exec(
        "DROP TABLE chat_sync_v2_pending_operations;"
        "CREATE TABLE chat_sync_v2_pending_operations (account_id TEXT, operation_id TEXT);"
        "INSERT INTO chat_sync_v2_pending_operations VALUES ('a', 'op')");
  }
  // raw is used instead of open so that the test receives the error from initialize_schema itself.
  auto conn = raw();
  auto r = initialize_schema(conn);
  ASSERT_FALSE(r.ok());
  // The error has to name the table whose copy failed, or a failed upgrade could not be traced to
  // its step.
  EXPECT_NE(r.error().find("chat_sync_pending_operations"), std::string::npos) << r.error();
  // A transaction left open would keep its locks and leave the connection unusable for another
  // attempt.
  EXPECT_FALSE(conn.in_transaction());
  // The source tables must still be there, since their drops belong to the same unit as the failed
  // copy.
  EXPECT_TRUE(table_exists(conn, "chat_sync_v2_state").value());
  EXPECT_TRUE(table_exists(conn, "chat_sync_v2_messages").value());
  // The rows copied before the failure are gone again. Together with the kept legacy tables and
  // the unwritten version, this lets a later start repeat the whole migration.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_state"), 0);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_messages"), 0);
  EXPECT_FALSE(schema_is_current(conn).value()) << "the version is not written";
}

TEST_F(SchemaTest, ExistingProfileRowsAreKeptAndTheFirstIsTheProfile) {
  {
    auto conn = raw();
    // Running the script directly creates the tables without adding a profile, which open would
    // do. The two rows below are therefore the only ones.
    conn.exec(schema_script().c_str());
    conn.exec(
        "INSERT INTO local_profile VALUES ('profile:b', 'First', 'human:b', NULL, '/b', 1, 2);"
        "INSERT INTO local_profile VALUES ('profile:a', 'Second', NULL, NULL, '/a', 3, 4);");
  }
  auto conn = open();
  auto profile = ensure_local_profile(conn);
  ASSERT_TRUE(profile.ok()) << profile.error();
  // profile:b was inserted first but sorts after profile:a, so the choice follows the order of
  // insertion and not the id.
  EXPECT_EQ(profile->id, "profile:b");
  EXPECT_EQ(profile->human_identity_id, "human:b");
  // Neither open nor ensure_local_profile adds a row when one exists, and the second profile is
  // left in place.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM local_profile"), 2);
}

TEST_F(SchemaTest, ProfileOfTheWrongTypeFailsWithTheColumnError) {
  auto conn = open();
  // SQLite keeps 1.5 as a real number even in an INTEGER column, because converting it would lose
  // the fraction. Reading the profile must then fail and name the column rather than round the
  // value.
  conn.exec("DELETE FROM local_profile; INSERT INTO local_profile VALUES ('p', NULL, NULL, NULL, '/r', 1.5, 2)");
  auto profile = ensure_local_profile(conn);
  ASSERT_FALSE(profile.ok());
  EXPECT_NE(profile.error().find("created_at_ms"), std::string::npos) << profile.error();
}

TEST_F(SchemaTest, TwoThreadsOpeningOneOldFileMigrateOnce) {
  {
    auto conn = raw();
    // The trigger adds one row for each update of the meta table, so the rows count how often the
    // version was written. It sees updates only; a version row that was deleted and inserted again
    // would not be counted.
    conn.exec(R"sql(
      CREATE TABLE canonical_schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
      INSERT INTO canonical_schema_meta VALUES ('version', '3');
      CREATE TABLE version_writes (n INTEGER);
      CREATE TRIGGER count_version_writes AFTER UPDATE ON canonical_schema_meta
        BEGIN INSERT INTO version_writes VALUES (1); END;
    )sql");
  }
  // Each thread writes only its own slot, so the vector needs no lock. It must keep its size while
  // the threads run.
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the thread may still be running;
    // the rest is shared by reference and outlives the join.
    threads.emplace_back([&, i] {
      // Each thread opens its own connection, so the two meet at the file and the migration lock,
      // not on a shared handle.
      auto conn = raw();
      auto r = initialize_schema(conn);
      if (!r.ok()) errors[i] = r.error();
    });
  }
  // Both threads must be finished before errors is read and the results are counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  auto conn = raw();
  // One write means that the thread that came second found version 4 and skipped the migration.
  // Had both migrated, the count would be 2.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM version_writes"), 1);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM local_profile"), 1);
  EXPECT_EQ(version(conn), "4");
  // The lock is free again.
  EXPECT_TRUE(MIGRATION_LOCK.try_lock());
  // The successful try_lock above took the lock, so it is given back here; otherwise a later
  // migration in this process would wait forever.
  MIGRATION_LOCK.unlock();
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions

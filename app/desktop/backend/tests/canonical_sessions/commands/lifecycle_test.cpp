/*
 * Checks the ways stored chat data is removed or archived: whole sessions, single message rows,
 * the copies of one cloud message, and copies that the cached cloud history no longer contains.
 * The fixtures seed tables by SQL, the tests call a function or JSON command, and the surviving
 * rows are then counted or listed. A copy is linked to its cloud message by transport and event
 * id, in the forms laid out by the canonical_cloud_message_id table. The signed-in account lasts
 * for the whole process, so the tests that need one run in a child process.
 */
#include "tamsu/desktop/canonical_sessions/commands/lifecycle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/commands/command_fixture.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/testing/helper_process.hpp"

namespace tamsu::desktop::canonical_sessions::commands::lifecycle {
namespace {

using nlohmann::json;

class LifecycleTest : public testing_support::CommandTest {
 protected:
  // One row in every table that hangs on a session.
  static void fill_session(Connection& conn, const std::string& id) {
    // The session row plus one row in six other tables makes 7, the number rows_of expects for a
    // filled session.
    add_session(conn, id);
    auto st = conn.prepare(R"sql(
      INSERT INTO session_participants (session_id, identity_id, role, added_at_ms) VALUES (?1, 'human:me', 'self', 1);
      )sql");
    st.bind(1, id);
    st.run();
    // ?1 appears twice in each statement, so a single bind fills both the session column and a key
    // such as 'd-s1', which keeps two filled sessions from colliding.
    for (const char* sql : {
             "INSERT INTO delegated_exchanges (id, session_id, initiator_identity_id, target_identity_id, transport, "
             "context_policy, status, created_at_ms, updated_at_ms) VALUES ('d-' || ?1, ?1, 'a', 'b', 'bridge', 'r', "
             "'pending', 1, 1)",
             "INSERT INTO presence (identity_id, status, session_id, updated_at_ms) VALUES ('p-' || ?1, 'online', ?1, "
             "1)",
             "INSERT INTO context_snapshots (id, profile_id, session_id, agent_identity_id, provider, model, "
             "prompt_hash, participant_hash, message_range_hash, created_at_ms) VALUES ('c-' || ?1, 'p', ?1, 'a', 'p', "
             "'m', 'h', 'h', 'h', 1)",
             "INSERT INTO kv_cache_entries (key_hash, profile_id, session_id, created_at_ms, updated_at_ms) VALUES "
             "('k-' || ?1, 'p', ?1, 1, 1)",
             "INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, status, "
             "sequence_num, created_at_ms, updated_at_ms) VALUES ('m-' || ?1, ?1, 'h', 'user', 'text', 'sent', 1, 1, "
             "1)",
         }) {
      auto insert = conn.prepare(sql);
      insert.bind(1, id);
      insert.run();
    }
  }
  // Sums over the tables filled by fill_session, so 0 means none of them kept a row. The id is
  // pasted into the SQL text and must not contain a quote. A table added to fill_session has to be
  // added here too.
  std::int64_t rows_of(Connection& conn, const std::string& session_id) {
    std::int64_t total = 0;
    for (const char* table : {"session_participants", "delegated_exchanges", "presence", "context_snapshots",
                              "kv_cache_entries", "session_messages"}) {
      total += scalar(conn, std::string("SELECT count(*) FROM ") + table + " WHERE session_id = '" + session_id + "'");
    }
    return total + scalar(conn, "SELECT count(*) FROM sessions WHERE id = '" + session_id + "'");
  }
};

TEST_F(LifecycleTest, ASessionGoesWithEverythingThatHangsOnIt) {
  auto conn = open();
  fill_session(conn, "s1");
  fill_session(conn, "s2");
  ASSERT_EQ(rows_of(conn, "s1"), 7);
  ASSERT_TRUE(delete_session("s1").ok());
  EXPECT_EQ(rows_of(conn, "s1"), 0);
  // The second session is the control: deleting s1 must leave its rows alone.
  EXPECT_EQ(rows_of(conn, "s2"), 7);
  // Deleting a session that is already gone succeeds, and so does archiving an unknown one further
  // down.
  EXPECT_TRUE(delete_session("s1").ok());
  EXPECT_FALSE(*session_exists("s1"));
  EXPECT_FALSE(*session_exists(" s2"));  // ids are used as given

  ASSERT_TRUE(archive_session("s2").ok());
  EXPECT_TRUE(*session_exists("s2"));
  EXPECT_EQ(text(conn, "SELECT status FROM sessions WHERE id = 's2'"), "archived");
  EXPECT_GT(scalar(conn, "SELECT updated_at_ms FROM sessions WHERE id = 's2'"), 1);
  EXPECT_TRUE(archive_session("nobody").ok());
}

// Deleting rows must recompute last_message_at_ms from what is left. s1 loses its message at 3000
// and falls back to 1000; s2 loses its only message and ends with NULL.
TEST_F(LifecycleTest, DeletedRowsRepairTheirSessionsLastMessageTimes) {
  auto conn = open();
  add_session(conn, "s1", "direct-agent", nullptr, 3000);
  add_session(conn, "s2", "direct-agent", nullptr, 9000);
  add_message(conn, {.id = "a", .created_at_ms = 1000});
  add_message(conn, {.id = "b", .sequence_num = 2, .created_at_ms = 3000});
  add_message(conn, {.id = "c", .session_id = "s2", .created_at_ms = 9000});
  // Each pair is a message id and its session id. "ghost" has no row, yet it is still reported,
  // and the result keeps the order of the request.
  auto deleted = delete_message_rows(conn, {{"b", "s1"}, {"ghost", "s1"}, {"c", "s2"}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, (std::vector<std::string>{"b", "ghost", "c"}));
  EXPECT_EQ(scalar(conn, "SELECT last_message_at_ms FROM sessions WHERE id = 's1'"), 1000);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sessions WHERE id = 's2' AND last_message_at_ms IS NULL"), 1);
}

TEST(CanonicalCloudMessageId, EachTransportNamesItsCloudMessage) {
  struct Case {
    const char* transport;
    const char* event_id;
    std::optional<std::string> cloud_id;
  };
  // The two group transports need their own prefix and take the part up to the next colon, so
  // "cloud-group:cm_1:part" gives cm_1. cloud-self-agent uses the whole event id, colons included,
  // unless it is empty. A fork snapshot may carry a cloud id, but not one in the local
  // "fork-snapshot:" form. Other transports name no cloud message.
  for (const Case& c : {
           Case{"cloud-group", "cloud-group:cm_1", "cm_1"},
           Case{"cloud-group", "cloud-group:cm_1:part", "cm_1"},
           Case{"cloud-group", "cm_1", std::nullopt},
           Case{"cloud-group", "cloud-group:", std::nullopt},
           Case{"cloud-group-agent", "cloud-group-agent:cm_2:x", "cm_2"},
           Case{"cloud-group-agent", "cloud-group:cm_2", std::nullopt},
           Case{"cloud-self-agent", "cm:3", "cm:3"},
           Case{"canonical-fork-snapshot", "cm_4", "cm_4"},
           Case{"canonical-fork-snapshot", "fork-snapshot:session:fork:1:s1:m1", std::nullopt},
           Case{"cloud-group-agent-offline", "cloud-group-agent-offline:cm_5", std::nullopt},
           Case{"desktop-chat", "cm_6", std::nullopt},
           Case{"cloud-self-agent", "", std::nullopt},
       }) {
    EXPECT_EQ(canonical_cloud_message_id(c.transport, c.event_id), c.cloud_id) << c.transport << " " << c.event_id;
  }
}

// Cloud message deletion and pruning ----------------------------------------

class CloudMessageTest : public LifecycleTest {
 protected:
  // Without a client session the column stays NULL, and the conversation is then tied to a session
  // by legacy_session_id in its snapshot or by its own id.
  static void cache_conversation(Connection& conn, const char* account, const char* conversation,
                                 const char* client_session, const char* snapshot = "{}") {
    auto st = conn.prepare(
        "INSERT INTO chat_sync_conversations (account_id, conversation_id, client_session_id, version, "
        "snapshot_json, updated_at_ms) VALUES (?1, ?2, ?3, 1, ?4, 1)");
    st.bind(1, std::string_view(account)).bind(2, std::string_view(conversation));
    if (client_session) st.bind(3, std::string_view(client_session));
    st.bind(4, std::string_view(snapshot));
    st.run();
  }
  // The sequence numbers cached for a conversation set the range within which pruning may act.
  static void cache_message(Connection& conn, const char* account, const char* conversation, const char* id,
                            std::int64_t sequence) {
    auto st = conn.prepare(
        "INSERT INTO chat_sync_messages (account_id, message_id, conversation_id, conversation_sequence, version, "
        "snapshot_json, updated_at_ms) VALUES (?1, ?2, ?3, ?4, 1, '{}', 1)");
    st.bind(1, std::string_view(account)).bind(2, std::string_view(id)).bind(3, std::string_view(conversation));
    st.bind(4, sequence);
    st.run();
  }
  // The time follows from the sequence, so sequence 9 is stored as 900; the last-message check
  // relies on this.
  static void copy(Connection& conn, const char* id, const char* session, std::int64_t sequence, const char* transport,
                   const char* event_id) {
    add_message(conn, {.id = id,
                       .session_id = session,
                       .sequence_num = sequence,
                       .created_at_ms = 100 * sequence,
                       .source_transport = transport,
                       .source_event_id = event_id});
  }
  // group_concat over no rows gives NULL, which COALESCE turns into an empty text. The inner ORDER
  // BY makes the list independent of insertion order.
  std::string remaining(Connection& conn) {
    return text(conn, "SELECT COALESCE(group_concat(id, ','), '') FROM (SELECT id FROM session_messages ORDER BY id)");
  }
};

TEST_F(CloudMessageTest, ADeletedCloudMessageTakesExactlyItsCopiesAndIsRecorded) {
  auto conn = open();
  add_session(conn, "s1", "group", nullptr, 900);
  // a, b and c name cm_1 through three different transports and must go. d only begins with the
  // same id, and f has the same event id under a transport that names no cloud message.
  copy(conn, "a", "s1", 1, "cloud-group", "cloud-group:cm_1");
  copy(conn, "b", "s1", 2, "cloud-group-agent", "cloud-group-agent:cm_1:part");
  copy(conn, "c", "s1", 3, "cloud-self-agent", "cm_1");
  copy(conn, "d", "s1", 4, "cloud-group", "cloud-group:cm_1x");
  copy(conn, "e", "s1", 5, "cloud-group", "cloud-group:cmx1");  // "_" is no wildcard
  copy(conn, "f", "s1", 9, "desktop-chat", "cm_1");
  cache_message(conn, "acct_1", "conv", "cm_1", 1);

  auto removed =
      answer("desktop_canonical_delete_cloud_message", {{"cloudMessageId", " cm_1 "}, {"accountId", "acct_1"}});
  EXPECT_EQ(removed, json({"a", "b", "c"}));
  EXPECT_EQ(remaining(conn), "d,e,f");
  EXPECT_EQ(scalar(conn,
                   "SELECT count(*) FROM chat_sync_message_deletions WHERE account_id = 'acct_1' AND "
                   "message_id = 'cm_1'"),
            1);
  // The cached cloud message goes together with the local copies.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_messages"), 0);
  // f at sequence 9 survives, so the newest time remains 900.
  EXPECT_EQ(scalar(conn, "SELECT last_message_at_ms FROM sessions WHERE id = 's1'"), 900);

  // No local copy: still recorded.
  EXPECT_EQ(answer("desktop_canonical_delete_cloud_message", {{"cloudMessageId", "cm_9"}, {"accountId", "acct_1"}}),
            json::array());
  // One record for cm_1 and one for cm_9.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_message_deletions"), 2);

  EXPECT_EQ(refusal("desktop_canonical_delete_cloud_message", {{"cloudMessageId", " "}, {"accountId", "acct_1"}}),
            "Cloud message id is required");
  // A missing account id means the signed-in account, and this process has none. A blank id,
  // below, counts as given and gets a different refusal.
  EXPECT_EQ(refusal("desktop_canonical_delete_cloud_message", {{"cloudMessageId", "cm_2"}}),
            "Cloud account identity is unavailable");
  EXPECT_EQ(refusal("desktop_canonical_delete_cloud_message", {{"cloudMessageId", "cm_2"}, {"accountId", " "}}),
            "Chat sync account id is required");

  // A failing delete takes the cache record back with it.
  conn.exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON session_messages WHEN old.id = 'd' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Row d is the copy of cm_1x, so this request sets off the trigger, whose text comes back as the
  // refusal.
  EXPECT_EQ(refusal("desktop_canonical_delete_cloud_message", {{"cloudMessageId", "cm_1x"}, {"accountId", "acct_1"}}),
            "refused");
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chat_sync_message_deletions WHERE message_id = 'cm_1x'"), 0);
}

// A copy is pruned only if it names a cloud message, that message is not cached, its sequence lies
// within the cached range, and its session belongs to a conversation of the given account. Most
// rows here break exactly one of these conditions.
TEST_F(CloudMessageTest, APruneTakesOnlyMissingCopiesInsideTheCachedRangeOfTheAccountsConversations) {
  auto conn = open();
  add_session(conn, "s1");
  add_session(conn, "s2");
  add_session(conn, "s3");
  add_session(conn, "fork");
  // conv-a caches sequences 5 and 8. cm_5 is cached and stays; cm_6 at 6 is missing inside the
  // range and goes; 3 and 9 lie outside it and stay.
  copy(conn, "kept-cached", "s1", 5, "cloud-group", "cloud-group:cm_5");
  copy(conn, "gone", "s1", 6, "cloud-group", "cloud-group:cm_6:x");
  copy(conn, "older", "s1", 3, "cloud-self-agent", "cm_3");  // below the cached range
  copy(conn, "newer", "s1", 9, "cloud-self-agent", "cm_9");  // above it
  copy(conn, "local", "s1", 7, "desktop-chat", "cm_7");      // no cloud transport
  copy(conn, "no-prefix", "s1", 7, "cloud-group", "cm_7b");  // no cloud id
  copy(conn, "fork-copy", "fork", 6, "canonical-fork-snapshot", "cm_6f");
  // A local fork's own copy, in a session bound to a cached conversation.
  add_session(conn, "session:fork:1");
  // Sequence 2 lies inside the cached range 1 to 3, so only the local form of the event id
  // protects this row.
  copy(conn, "fork-local", "session:fork:1", 2, "canonical-fork-snapshot", "fork-snapshot:session:fork:1:s1:m1");
  copy(conn, "legacy", "s3", 2, "cloud-self-agent", "cm_2");
  // The session id equals the conversation id, which is the only link between them. Its sequence 1
  // is both ends of the cached range, so the bounds are inclusive.
  copy(conn, "by-conversation", "conv-b", 1, "cloud-self-agent", "cm_b");

  // Nothing cached for the account: nothing is missing.
  EXPECT_EQ(answer("desktop_canonical_prune_missing_cloud_messages", {{"accountId", "acct_1"}}), json::array());
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM session_messages"), 10);

  cache_conversation(conn, "acct_1", "conv-a", "s1");
  cache_message(conn, "acct_1", "conv-a", "cm_5", 5);
  cache_message(conn, "acct_1", "conv-a", "cm_8", 8);
  // The link to s3 comes from the snapshot alone; the legacy copy at 2 falls between the cached 1
  // and 4.
  cache_conversation(conn, "acct_1", "conv-l", nullptr, R"({"legacy_session_id":"s3"})");
  cache_message(conn, "acct_1", "conv-l", "cm_1", 1);
  cache_message(conn, "acct_1", "conv-l", "cm_4", 4);
  cache_conversation(conn, "acct_1", "conv-b", nullptr);
  cache_message(conn, "acct_1", "conv-b", "cm_other", 1);
  cache_conversation(conn, "acct_1", "conv-fork", "session:fork:1");
  cache_message(conn, "acct_1", "conv-fork", "cm_f1", 1);
  cache_message(conn, "acct_1", "conv-fork", "cm_f3", 3);
  // Another account's cache binds nothing for this one.
  cache_conversation(conn, "acct_2", "conv-f", "fork");
  // The range 1 to 9 would cover fork-copy at 6 if this cache counted for acct_1.
  cache_message(conn, "acct_2", "conv-f", "cm_x", 1);
  cache_message(conn, "acct_2", "conv-f", "cm_y", 9);

  EXPECT_EQ(answer("desktop_canonical_prune_missing_cloud_messages", {{"accountId", " acct_1 "}}),
            json({"by-conversation", "gone", "legacy"}));
  EXPECT_EQ(remaining(conn), "fork-copy,fork-local,kept-cached,local,newer,no-prefix,older");
  EXPECT_EQ(refusal("desktop_canonical_prune_missing_cloud_messages", {{"accountId", "  "}}),
            "Cloud account id is required");
}

// A process of its own: the signed-in account lasts as long as the process.
TEST_F(CloudMessageTest, DISABLED_SignedInHelper) {
  // Googletest skips names starting with DISABLED_ in a normal run, so this body waits for
  // run_helper to ask for it by name. Activating the account here leaves the other tests' process
  // signed out.
  cloud_account::cloud_account_storage_activate("acct_1");
  auto conn = open_db();
  ASSERT_TRUE(conn.ok()) << conn.error();
  add_session(conn->get(), "s1");
  copy(conn->get(), "a", "s1", 1, "cloud-self-agent", "cm_1");
  cache_conversation(conn->get(), "acct_1", "conv", "s1");
  cache_message(conn->get(), "acct_1", "conv", "cm_2", 1);
  conn->drop();
  // Naming an account other than the active one is refused for pruning and deletion alike, so the
  // copy of cm_1 is still there for the last call.
  EXPECT_EQ(refusal("desktop_canonical_prune_missing_cloud_messages", {{"accountId", "acct_2"}}),
            "Chat sync belongs to a different signed-in account");
  EXPECT_EQ(refusal("desktop_canonical_delete_cloud_message", {{"cloudMessageId", "cm_1"}, {"accountId", "acct_2"}}),
            "Chat sync belongs to a different signed-in account");
  // Without an account id the signed-in one is meant.
  EXPECT_EQ(answer("desktop_canonical_delete_cloud_message", {{"cloudMessageId", "cm_1"}}), json({"a"}));
}

TEST_F(CloudMessageTest, WhileSignedInOnlyThatAccountsCacheIsTouched) {
  // The child gets this test's own directory as APP_DATA_DIR, so its database stays apart from
  // other data. An exit code of 0 means its assertions held.
  EXPECT_EQ(
      tamsu::testing::run_helper("CloudMessageTest.DISABLED_SignedInHelper", {{"APP_DATA_DIR", dir_.path().string()}}),
      0);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::lifecycle

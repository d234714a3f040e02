/*
 * Merges two stored copies of one chat message, a local one and a cloud one, and checks that
 * whatever pointed at the duplicate then points at the preferred copy. The first test covers the
 * JSON rewriting alone; the others work on a database that the fixture's constructor fills with
 * one session, a local and cloud pair, and rows that refer to the cloud copy. Merges mostly go in
 * by command name and are judged by the answer and by reading the tables back. Refusals and a
 * forced failure compare a text picture of those tables from before and after.
 */
#include "tamsu/desktop/canonical_sessions/commands/message_mirror.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/commands/command_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::desktop::canonical_sessions::commands::message_mirror {
namespace {

using nlohmann::json;

// Two things must hold for a change: the key is a reference key and its value is the whole id. So
// `other` keeps "dup", and "dupx" stays although it begins with the id. The walk goes down through
// nested arrays and objects, but not below a reference key: the object under `requestMessageId`
// keeps its inner "dup". In the alias array the direct strings change, while the number and the
// inner array stay.
TEST(ReplaceJsonMessageReference, OnlyReferenceKeysHoldingTheIdExactlyChange) {
  auto doc = json::parse(R"({
    "requestId": "dup", "other": "dup", "note": "dup-suffix",
    "nested": [{"replyToMessageId": "dup", "sourceMessageId": "dupx"}, {"deep": {"forkedFromMessageId": "dup"}}],
    "forkedFromMessageAliases": ["dup", 1, "dup", ["dup"]],
    "requestMessageId": {"requestId": "dup"}
  })");
  EXPECT_TRUE(replace_json_message_reference(doc, "dup", "keep"));
  EXPECT_EQ(doc, json::parse(R"({
    "requestId": "keep", "other": "dup", "note": "dup-suffix",
    "nested": [{"replyToMessageId": "keep", "sourceMessageId": "dupx"}, {"deep": {"forkedFromMessageId": "keep"}}],
    "forkedFromMessageAliases": ["keep", 1, "keep", ["dup"]],
    "requestMessageId": {"requestId": "dup"}
  })"));
  // The result tells whether something changed. "dup" still stands in `other` and in the inner
  // array, but no reference holds it now, so the second pass answers false.
  EXPECT_FALSE(replace_json_message_reference(doc, "dup", "keep"));
}

class MirrorTest : public testing_support::CommandTest {
 protected:
  MirrorTest() : conn_(open()) {
    add_session(conn_, "s1", "direct-agent", R"({"sessionTitleGeneratedFromMessageId":"cloud_1"})");
    // The spaces around the text matter: the cloud copy is left at the fixture's default text, and
    // the pair must still count as one message when merged.
    add_message(conn_, {.id = "local_1",
                        .created_at_ms = 1000,
                        .source_transport = "desktop-chat",
                        .source_event_id = "e-local",
                        .content_text = " hello "});
    // 4000 is the latest time in the session. Once this row is deleted, the session's last message
    // time has to fall back to 3000, the time of `mention`.
    add_message(conn_, {.id = "cloud_1",
                        .sequence_num = 2,
                        .created_at_ms = 4000,
                        .source_transport = "cloud-self-agent",
                        .source_event_id = "cm_1"});
    // Refers to the duplicate twice, in its JSON and in the parent column, so a merge must rewrite
    // both and then renew the content hash.
    add_message(conn_, {.id = "reply",
                        .sequence_num = 3,
                        .created_at_ms = 2000,
                        .content_json = R"({"replyToMessageId":"cloud_1"})",
                        .parent_message_id = "cloud_1"});
    // Names the duplicate's id inside ordinary text only. A merge that replaced text blindly would
    // alter this row.
    add_message(
        conn_,
        {.id = "mention", .sequence_num = 4, .created_at_ms = 3000, .content_json = R"({"text":"cloud_1 said"})"});
    // One row for each other table that can hold the id. Snapshot c1 is still valid and c2 was
    // invalidated at 77, which lets a test tell a new stamp from one that must be kept.
    conn_.exec(R"sql(
      INSERT INTO session_participants (session_id, identity_id, role, added_at_ms, last_read_message_id)
        VALUES ('s1', 'human:me', 'self', 1, 'cloud_1');
      INSERT INTO delegated_exchanges (id, session_id, initiator_identity_id, target_identity_id, trigger_message_id,
        request_message_id, response_message_id, transport, context_policy, status, created_at_ms, updated_at_ms)
        VALUES ('d1', 's1', 'a', 'b', 'cloud_1', 'x', 'cloud_1', 'bridge', 'recent-window', 'pending', 1, 1);
      INSERT INTO context_snapshots (id, profile_id, session_id, agent_identity_id, provider, model, prompt_hash,
        participant_hash, upto_message_id, message_range_hash, created_at_ms, invalidated_at_ms)
        VALUES ('c1', 'p', 's1', 'a', 'p', 'm', 'h', 'h', 'cloud_1', 'h', 1, NULL),
               ('c2', 'p', 's1', 'a', 'p', 'm', 'h', 'h', 'cloud_1', 'h', 1, 77);
      INSERT INTO kv_cache_entries (key_hash, profile_id, session_id, created_at_ms, updated_at_ms)
        VALUES ('k', 'p', 's1', 1, 1);
    )sql");
  }
  // Everything a merge may touch.
  std::string picture() {
    // In SQL, joining text with NULL gives NULL, and group_concat skips NULL rows. Without
    // COALESCE, a message that has no parent would drop out of the picture and a change to it
    // would go unseen.
    return text(conn_, R"sql(SELECT
      (SELECT group_concat(id || ',' || COALESCE(parent_message_id, '') || ',' || COALESCE(content_json, '') || ','
         || COALESCE(content_hash, ''), ';') FROM session_messages) || '|' ||
      (SELECT group_concat(COALESCE(metadata_json, '') || COALESCE(last_message_at_ms, ''), ';') FROM sessions)
      || '|' || (SELECT group_concat(last_read_message_id, ';') FROM session_participants)
      || '|' || (SELECT group_concat(trigger_message_id || response_message_id, ';') FROM delegated_exchanges)
      || '|' || (SELECT group_concat(upto_message_id || COALESCE(invalidated_at_ms, ''), ';') FROM context_snapshots)
      || '|' || (SELECT count(*) FROM kv_cache_entries))sql");
  }
  // The two ids are sent as they stand, spaces included, since trimming belongs to the command.
  // The outcome's body holds either the answer or the error sentence.
  shell::CommandOutcome reconcile(const char* preferred, const char* duplicate) {
    return call("desktop_canonical_reconcile_message_mirror",
                {{"preferredMessageId", preferred}, {"duplicateMessageId", duplicate}});
  }
  Connection conn_;
};

TEST_F(MirrorTest, AMergeRedirectsEveryReferenceToThePreferredCopy) {
  // Read before the merge, because afterwards there is nothing left to compare the hash with.
  const std::string mention_hash = text(conn_, "SELECT content_hash FROM session_messages WHERE id = 'mention'");
  auto merged = reconcile(" local_1 ", "cloud_1");
  ASSERT_TRUE(merged.ok) << merged.body;
  EXPECT_EQ(merged.body, "true");
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM session_messages WHERE id = 'cloud_1'"), 0);
  EXPECT_EQ(text(conn_, "SELECT parent_message_id FROM session_messages WHERE id = 'reply'"), "local_1");
  const std::string reply = text(conn_, "SELECT content_json FROM session_messages WHERE id = 'reply'");
  EXPECT_EQ(reply, R"({"replyToMessageId":"local_1"})");
  // The hash covers the trimmed text, a bar and the JSON, so it has to be worked out again from
  // the rewritten JSON; the old one would still describe a reply to cloud_1.
  EXPECT_EQ(text(conn_, "SELECT content_hash FROM session_messages WHERE id = 'reply'"),
            hash_hex("hello|" + reply, 16));
  EXPECT_EQ(text(conn_, "SELECT content_hash FROM session_messages WHERE id = 'mention'"), mention_hash);
  EXPECT_EQ(text(conn_, "SELECT metadata_json FROM sessions WHERE id = 's1'"),
            R"({"sessionTitleGeneratedFromMessageId":"local_1"})");
  EXPECT_EQ(text(conn_, "SELECT last_read_message_id FROM session_participants"), "local_1");
  EXPECT_EQ(text(conn_, "SELECT trigger_message_id || response_message_id FROM delegated_exchanges"), "local_1local_1");
  // Exactly one row may carry a stamp above 77: c1, which had none. c2 keeps its 77, so a snapshot
  // that was already invalid does not get a later time.
  EXPECT_EQ(scalar(conn_,
                   "SELECT count(*) FROM context_snapshots WHERE upto_message_id = 'local_1' AND "
                   "invalidated_at_ms > 77"),
            1);
  EXPECT_EQ(scalar(conn_, "SELECT invalidated_at_ms FROM context_snapshots WHERE id = 'c2'"), 77);
  // The session's cached entry must go too, as it was made while the duplicate was still among the
  // messages.
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM kv_cache_entries"), 0);
  EXPECT_EQ(scalar(conn_, "SELECT last_message_at_ms FROM sessions"), 3000);

  // A repeated merge is accepted, so a caller may retry. It is the preferred message that must
  // exist: when it is missing, the answer is false, not an error sentence.
  EXPECT_EQ(reconcile("local_1", "cloud_1").body, "true");  // the duplicate is gone already
  EXPECT_EQ(reconcile("nobody", "local_1").body, "false");
}

// The added rows each spoil one condition of a match. The sentence that comes back shows which
// check refused the pair, and the picture shows that refusing wrote nothing.
TEST_F(MirrorTest, PairsThatDoNotProveOneIntentAreRefusedUnchanged) {
  // "desktop-chat-ui" counts as local as well: paired with other_sender below, this row gets past
  // the check for one local and one cloud message and fails only on intent.
  add_message(conn_,
              {.id = "local_2", .sequence_num = 5, .source_transport = "desktop-chat-ui", .source_event_id = "e2"});
  add_message(conn_, {.id = "other_sender",
                      .sequence_num = 6,
                      .source_transport = "cloud-self-agent",
                      .source_event_id = "cm_2",
                      .sender_identity_id = "human:else"});
  add_message(conn_, {.id = "agent_local",
                      .sequence_num = 7,
                      .source_transport = "desktop-chat",
                      .source_event_id = "e3",
                      .sender_role = "owned-agent",
                      .message_kind = "agent-turn"});
  add_message(conn_, {.id = "agent_cloud",
                      .sequence_num = 8,
                      .source_transport = "cloud-self-agent",
                      .source_event_id = "cm_3",
                      .sender_role = "owned-agent",
                      .message_kind = "agent-turn",
                      .parent_message_id = "p"});
  // Its transport is a local one, so what refuses it is the sender role, and with a sentence of
  // its own.
  add_message(conn_, {.id = "system_local",
                      .sequence_num = 9,
                      .source_transport = "desktop-chat",
                      .source_event_id = "e4",
                      .sender_role = "system"});
  const std::string before = picture();
  struct Case {
    const char* preferred;
    const char* duplicate;
    const char* sentence;
  };
  // The first pair becomes equal once trimmed, and an empty id gets the same sentence. In two
  // later cases the cloud message is the preferred one and the check of intent is still reached,
  // so either side may be kept.
  for (const Case& c : {
           Case{"local_1", " local_1 ", "Two distinct canonical message ids are required"},
           Case{"", "cloud_1", "Two distinct canonical message ids are required"},
           Case{"local_1", "local_2",
                "Canonical mirror reconciliation requires one local and one Cloud self-agent message"},
           Case{"local_1", "reply",
                "Canonical mirror reconciliation requires one local and one Cloud self-agent message"},
           Case{"other_sender", "local_2", "Canonical mirror reconciliation did not match one user intent"},
           // A local agent turn without a parent never matches.
           Case{"agent_cloud", "agent_local", "Canonical mirror reconciliation did not match one user intent"},
           Case{"system_local", "cloud_1", "Canonical mirror reconciliation requires a local self-agent message"},
       }) {
    EXPECT_EQ(reconcile(c.preferred, c.duplicate).body, c.sentence) << c.preferred << " " << c.duplicate;
  }
  EXPECT_EQ(picture(), before);
}

// The parents differ, "p" against "q", so the pair is refused at first. The same call succeeds
// once a synced copy links the two, which shows that this row alone made the difference.
TEST_F(MirrorTest, AgentTurnsMatchByParentOrByTheCachedExportedCopy) {
  add_message(conn_, {.id = "agent_local",
                      .sequence_num = 7,
                      .source_transport = "desktop-chat",
                      .source_event_id = "e3",
                      .sender_role = "owned-agent",
                      .message_kind = "agent-turn",
                      .parent_message_id = "p"});
  // The event id contains % and _, which are wildcards in a LIKE pattern. The lookup has to find
  // the synced row whose message_id is this same text.
  add_message(conn_, {.id = "agent_cloud",
                      .sequence_num = 8,
                      .source_transport = "cloud-self-agent",
                      .source_event_id = "cm%_3",
                      .sender_role = "owned-agent",
                      .message_kind = "agent-turn",
                      .parent_message_id = "q"});
  EXPECT_EQ(reconcile("agent_local", "agent_cloud").body,
            "Canonical mirror reconciliation did not match one user intent");
  // The link runs from the cloud message's source_event_id to the synced row's message_id, and
  // from there through `localMessageId` in the snapshot to agent_local.
  conn_.exec(R"sql(
    INSERT INTO chat_sync_conversations (account_id, conversation_id, client_session_id, version, snapshot_json,
      updated_at_ms) VALUES ('acct_1', 'conv', 's1', 1, '{}', 1);
    INSERT INTO chat_sync_messages (account_id, message_id, message_kind, conversation_id, conversation_sequence,
      version, snapshot_json, updated_at_ms) VALUES ('acct_1', 'cm%_3', 'canonical-history-agent', 'conv', 1, 1,
      '{"content":{"canonical_history":{"localMessageId":"agent_local"}}}', 1);
  )sql");
  EXPECT_EQ(reconcile("agent_local", "agent_cloud").body, "true");
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM session_messages WHERE id = 'agent_cloud'"), 0);
}

// A merge that fails at its last step leaves both messages and every reference as they were.
TEST_F(MirrorTest, AMergeFailingMidwayChangesNothing) {
  // RAISE(ABORT) undoes only the failing statement and leaves an open transaction open, with the
  // earlier updates still in it. The merge therefore has to roll back by itself.
  conn_.exec(
      "CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON session_messages WHEN old.id = 'cloud_1' "
      "BEGIN SELECT RAISE(ABORT, 'duplicate delete refused'); END");
  // The trigger lives on this connection: run the merge on it.
  const std::string before = picture();
  auto merged = reconcile_canonical_message_mirror_in_db(conn_, "local_1", "cloud_1");
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error(), "duplicate delete refused");
  // A transaction left open here would let the half-done updates be committed by later work on the
  // same connection.
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(picture(), before);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::message_mirror

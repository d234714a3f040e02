/*
 * Checks how messages are appended and upserted: cleaning of values, content hashes, sequence
 * numbers, matching by id or source, and the session times that move along. Append returns the
 * stored row when the source is already known, while upsert may rewrite it under rules for agent
 * turns, offline copies and echoes. The tests share a seeded database with one session and two
 * synced conversations, whose messages supply the cloud sequences. They read results both from the
 * returned message and straight from the tables, so a write that should not happen is noticed.
 */
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::messages {
namespace {

using nlohmann::json;
using testing_support::StoreTest;

class MessagesTest : public StoreTest {
 protected:
  // conn_ is already open here, since members are initialised before the constructor body runs.
  // Conversation c1 names its session in client_session_id; c2 leaves that NULL and names s2 only
  // inside its snapshot. Message m7 has sequence 7 in c1 and m3 has sequence 3 in c2. There is no
  // sessions row for s2.
  MessagesTest() {
    conn_.exec(R"sql(
      INSERT INTO sessions (id, kind, title, status, created_by_identity_id, created_at_ms, updated_at_ms)
        VALUES ('s1', 'direct-agent', 'S', 'active', 'human:me', 1, 1);
      INSERT INTO chat_sync_conversations (account_id, conversation_id, client_session_id, version, snapshot_json,
        updated_at_ms)
        VALUES ('acct_1', 'c1', 's1', 1, '{}', 1), ('acct_1', 'c2', NULL, 1, '{"legacy_session_id":"s2"}', 1);
      INSERT INTO chat_sync_messages (account_id, message_id, conversation_id, conversation_sequence, version,
        snapshot_json, updated_at_ms)
        VALUES ('acct_1', 'm7', 'c1', 7, 1, '{}', 1), ('acct_1', 'm3', 'c2', 3, 1, '{}', 1);
    )sql");
  }

  static AppendCanonicalMessageRequest request(std::string text, std::string session = "s1") {
    AppendCanonicalMessageRequest r;
    r.session_id = std::move(session);
    r.sender_identity_id = "agent:a";
    r.sender_role = "owned-agent";
    r.message_kind = "text";
    r.content_text = std::move(text);
    return r;
  }
  // Transport and event id together form the source by which a repeated message is recognised.
  static AppendCanonicalMessageRequest sourced(std::string text, std::string transport, std::string event) {
    auto r = request(std::move(text));
    r.source_transport = std::move(transport);
    r.source_event_id = std::move(event);
    return r;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
  // caller gets an empty message and carries on.
  CanonicalSessionMessage append(AppendCanonicalMessageRequest r) {
    auto saved = append_message_in_db(conn_, std::move(r));
    EXPECT_TRUE(saved.ok()) << saved.error();
    return saved.ok() ? *saved : CanonicalSessionMessage{};
  }
  CanonicalSessionMessage upsert(AppendCanonicalMessageRequest r) {
    auto saved = upsert_message_in_db(conn_, std::move(r));
    EXPECT_TRUE(saved.ok()) << saved.error();
    return saved.ok() ? *saved : CanonicalSessionMessage{};
  }
  std::int64_t count() { return scalar(conn_, "SELECT COUNT(*) FROM session_messages"); }

  session::sqlite::Connection conn_ = open();
};

TEST_F(MessagesTest, AppendStoresTheCleanedValuesWithAnIdAndTheContentHash) {
  auto r = request("abc");
  r.status = " Delivered ";
  r.parent_message_id = "  ";
  r.delegated_exchange_id = " x1 ";
  r.created_at_ms = 42;
  auto m = append(r);
  EXPECT_TRUE(std::regex_match(m.id, std::regex("msg:[0-9a-f]{32}"))) << m.id;
  // The hash covers the text, a bar and the content JSON. Without content nothing follows the bar,
  // hence "abc|".
  EXPECT_EQ(m.content_hash, hash_hex("abc|", 16));
  EXPECT_EQ(m.status, "delivered");
  EXPECT_EQ(m.parent_message_id, std::nullopt);
  EXPECT_EQ(m.delegated_exchange_id, "x1");
  // The creation time comes from the request, the update time from the clock.
  EXPECT_EQ(m.created_at_ms, 42);
  EXPECT_EQ(m.updated_at_ms, kNow);
  EXPECT_EQ(m.sequence_num, 1);

  auto with_content = request(" text ");
  with_content.id = " chosen ";
  // Keys are sorted at both levels before storing, and the hash is taken over that sorted form.
  with_content.content = json{{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}};
  auto c = append(with_content);
  EXPECT_EQ(c.id, "chosen");
  // The text keeps its outer spaces, in the row and in the hash, while the id " chosen " is
  // trimmed.
  EXPECT_EQ(c.content_text, " text ");
  EXPECT_EQ(text(conn_, "SELECT content_json FROM session_messages WHERE id = 'chosen'"),
            R"({"a":{"y":null,"z":true},"b":1})");
  EXPECT_EQ(c.content_hash, hash_hex(R"( text |{"a":{"y":null,"z":true},"b":1})", 16));
  EXPECT_EQ(c.status, "sent");
  EXPECT_EQ(scalar(conn_, "SELECT updated_at_ms FROM sessions WHERE id = 's1'"), kNow);
  EXPECT_EQ(scalar(conn_, "SELECT last_message_at_ms FROM sessions WHERE id = 's1'"), kNow);

  // Without a source there is nothing to resolve the clash by, so a used id fails with SQLite's
  // UNIQUE error.
  auto again = request("dup");
  again.id = "chosen";
  EXPECT_NE(append_message_in_db(conn_, again).error().find("UNIQUE"), std::string::npos);
}

TEST_F(MessagesTest, CloudMessagesTakeTheirConversationSequenceAndLocalOnesFollowTheHighest) {
  struct Case {
    const char* transport;
    const char* event;
    const char* session;
    std::optional<std::int64_t> sequence;
  };
  // The group transports need their own prefix before the message id, and anything after a further
  // colon is dropped: "cloud-group-message:m7:part" means m7. The other two cloud transports take
  // the bare id. No sequence results from a missing prefix, an empty id between colons, a message
  // whose conversation belongs to another session (m7 under s2), or a transport that is not one of
  // these.
  const Case cases[] = {
      {"cloud-group-message", "cloud-group-message:m7:part", "s1", 7},
      {"cloud-group", "cloud-group:m7", "s1", 7},
      {"cloud-self-agent", "m7", "s1", 7},
      {"canonical-fork-snapshot", "m3", "s2", 3},  // by the snapshot's legacy session id
      {"cloud-group-message", "m7", "s1", std::nullopt},
      {"cloud-group-message", "cloud-group-message::x", "s1", std::nullopt},
      {"cloud-self-agent", "m7", "s2", std::nullopt},
      {"desktop-chat", "m7", "s1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = sourced("t", c.transport, c.event);
    r.session_id = c.session;
    EXPECT_EQ(chat_sync_sequence_num(conn_, r).value(), c.sequence) << c.transport << " " << c.event;
  }
  EXPECT_EQ(append(request("first")).sequence_num, 1);
  EXPECT_EQ(append(sourced("cloud", "cloud-self-agent", "m7")).sequence_num, 7);
  // A local message takes the highest sequence plus one: 7 + 1 = 8, leaving 2 to 6 unused.
  EXPECT_EQ(append(request("local")).sequence_num, 8);
}

TEST_F(MessagesTest, ARepeatedSourceReturnsTheStoredMessageAndOnlyFollowsTheCloudSequence) {
  auto first = append(sourced("hello", "cloud-self-agent", "m7"));
  // Both times are set to 5, so a sum of 10 further down proves that neither moved.
  conn_.exec("UPDATE sessions SET updated_at_ms = 5, last_message_at_ms = 5");
  // The synced copy moves from sequence 7 to 9 after the message was stored.
  conn_.exec("UPDATE chat_sync_messages SET conversation_sequence = 9 WHERE message_id = 'm7'");
  advance_ms(1000);
  // The same source comes again with new text. The stored row keeps its text and update time and
  // takes over only sequence 9.
  auto second = append(sourced("changed", "cloud-self-agent", "m7"));
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.content_text, "hello");
  EXPECT_EQ(second.sequence_num, 9);
  EXPECT_EQ(second.updated_at_ms, first.updated_at_ms);
  EXPECT_EQ(scalar(conn_, "SELECT updated_at_ms + last_message_at_ms FROM sessions"), 10) << "session times stay";
  EXPECT_EQ(count(), 1);
}

TEST_F(MessagesTest, ABlankPaddedSourceIsStoredTrimmedAndItsConflictResolvesToTheStoredRow) {
  auto first = append(sourced("a", " desktop-chat ", " e1 "));
  EXPECT_EQ(first.source_transport, "desktop-chat");
  EXPECT_EQ(first.source_event_id, "e1");
  // The padding does not make a new source: "desktop-chat " with e1 leads back to the first row,
  // whose text stays "a".
  auto padded = append(sourced("b", "desktop-chat ", "e1"));
  EXPECT_EQ(padded.id, first.id);
  EXPECT_EQ(padded.content_text, "a");
  EXPECT_EQ(count(), 1);
}

TEST_F(MessagesTest, AMessageOfAnUnknownSessionIsStored) {
  // A message needs no sessions row for its session id. The time of s1 keeps its seeded value 1,
  // so no other session is touched.
  auto m = append(request("x", "nowhere"));
  EXPECT_EQ(m.session_id, "nowhere");
  EXPECT_EQ(scalar(conn_, "SELECT updated_at_ms FROM sessions WHERE id = 's1'"), 1);
}

TEST_F(MessagesTest, AnUnchangedUpsertWritesNothingAndAMissingHashIsFilledIn) {
  auto r = request("same");
  r.id = "m1";
  r.created_at_ms = 10;
  auto first = upsert(r);
  advance_ms(1000);
  auto second = upsert(r);
  EXPECT_EQ(second.updated_at_ms, first.updated_at_ms);
  // An upsert that changes nothing leaves the session time alone too.
  EXPECT_EQ(scalar(conn_, "SELECT updated_at_ms FROM sessions"), kNow);

  // With the hash gone, the same request counts as a change. The hash is written again, and
  // message and session both get the new time.
  conn_.exec("UPDATE session_messages SET content_hash = NULL");
  auto filled = upsert(r);
  EXPECT_EQ(filled.content_hash, hash_hex("same|", 16));
  EXPECT_EQ(filled.updated_at_ms, kNow + 1000);
  EXPECT_EQ(scalar(conn_, "SELECT updated_at_ms FROM sessions"), kNow + 1000);
}

TEST_F(MessagesTest, UpsertByIdRewritesTheMessageAndFindsItBySourceWhateverIdTheRequestCarries) {
  auto r = sourced("v1", "cloud-self-agent", "m7");
  r.id = "m1";
  upsert(r);
  advance_ms(1000);
  auto update = sourced("v2", "cloud-self-agent", "m7");
  // The source finds m1 although the request names another id. The row keeps m1 and "other" is
  // never stored.
  update.id = "other";
  update.content = json{{"k", 1}};
  // This lies 98 seconds ahead of the moved clock; it is stored as given, and the session's last
  // message time follows it.
  update.created_at_ms = kNow + 99'000;
  auto m = upsert(update);
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.content_text, "v2");
  EXPECT_EQ(m.content_hash, hash_hex(R"(v2|{"k":1})", 16));
  EXPECT_EQ(m.created_at_ms, kNow + 99'000);
  EXPECT_EQ(m.sequence_num, 7);
  EXPECT_EQ(scalar(conn_, "SELECT last_message_at_ms FROM sessions"), kNow + 99'000);
  EXPECT_EQ(count(), 1);

  // An id match in another session is refused. The joined "v2s1" below shows that both text and
  // session stayed as they were.
  auto moved = request("v3", "s2");
  moved.id = "m1";
  EXPECT_EQ(upsert_message_in_db(conn_, moved).error(), "Canonical message session cannot change");
  EXPECT_EQ(text(conn_, "SELECT content_text || session_id FROM session_messages"), "v2s1");
}

TEST_F(MessagesTest, AnAgentTurnKeepsItsPlaceAndItsFinishedState) {
  auto r = request("thinking");
  r.id = "t1";
  r.message_kind = "agent-turn";
  r.status = "processing";
  r.created_at_ms = 100;
  upsert(r);
  // A later message takes the next sequence, so a turn that was numbered afresh would no longer be
  // at 1.
  append(request("later"));
  r.content_text = "done";
  r.status = "complete";
  // For an agent turn this new time is ignored: the row keeps 100 and its place, while text and
  // status are updated.
  r.created_at_ms = 900;
  auto done = upsert(r);
  EXPECT_EQ(done.content_text, "done");
  EXPECT_EQ(done.created_at_ms, 100);
  EXPECT_EQ(done.sequence_num, 1);

  // A finished turn does not go back to processing. The call still succeeds and returns the stored
  // row.
  r.content_text = "late echo";
  r.status = "processing";
  auto refused = upsert(r);
  EXPECT_EQ(refused.content_text, "done");
  EXPECT_EQ(refused.status, "complete");
}

TEST_F(MessagesTest, AnOfflineCopyDoesNotOverwriteAFinishedGroupAgentReply) {
  auto reply = sourced("answer", "cloud-group-agent", "cloud-group-agent:r1");
  reply.id = "r1";
  reply.status = "sent";
  upsert(reply);
  // The offline copy has a different source but the same id r1, so it meets the stored reply by
  // id. That reply is "sent", and its text stays.
  auto offline = sourced("offline answer", "cloud-group-agent-offline", "cloud-group-agent-offline:r1");
  offline.id = "r1";
  EXPECT_EQ(upsert(offline).content_text, "answer");

  // Once the stored reply is unfinished, the same offline request replaces its text and its
  // transport.
  conn_.exec("UPDATE session_messages SET status = 'processing'");
  auto overwritten = upsert(offline);
  EXPECT_EQ(overwritten.content_text, "offline answer");
  EXPECT_EQ(overwritten.source_transport, "cloud-group-agent-offline");
}

TEST_F(MessagesTest, ASelfAgentEchoResolvesToItsLocalMirrorWithinFiveSeconds) {
  auto local = sourced("hi", "desktop-chat", "d1");
  local.created_at_ms = kNow - 5000;
  const auto mirror = append(local);
  // The limit is inclusive: echoes 4000 and 5000 ms after the mirror both return the mirror's row,
  // and "cloud-id" is not used.
  for (std::int64_t gap : {4000, 5000}) {
    auto echo = sourced("hi", "cloud-self-agent", "m-echo");
    echo.id = "cloud-id";
    echo.created_at_ms = kNow - 5000 + gap;
    EXPECT_EQ(upsert(echo).id, mirror.id) << gap;
  }
  EXPECT_EQ(count(), 1);
  // Measured from the mirror's own time, kNow - 5000, this is too late and gets a row of its own.
  // Had the echoes moved the mirror to kNow, the gap would be only 1000 ms and would match.
  auto far = sourced("hi", "cloud-self-agent", "m-echo");
  far.id = "cloud-id";
  far.created_at_ms = kNow + 1000;  // 6000 ms later
  EXPECT_EQ(upsert(far).id, "cloud-id");
  EXPECT_EQ(count(), 2);
}

TEST_F(MessagesTest, AnUpsertInsideAnotherTransactionFailsAndLeavesItOpen) {
  // The upsert begins its own transaction and SQLite does not nest them, so callers must not hold
  // one open. The failure must leave the caller's transaction for the caller to end.
  conn_.exec("BEGIN");
  auto failed = upsert_message_in_db(conn_, request("x"));
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("within a transaction"), std::string::npos) << failed.error();
  EXPECT_TRUE(conn_.in_transaction());
  conn_.exec("ROLLBACK");
}

TEST_F(MessagesTest, AFailedUpsertRollsBackEverything) {
  auto r = sourced("v1", "cloud-self-agent", "m7");
  r.id = "m1";
  upsert(r);
  // The session times move after the message itself is written.
  conn_.exec("CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The new text is written first and then the trigger stops the session update. Finding "v1"
  // afterwards shows that the message write was undone as well.
  r.content_text = "v2";
  EXPECT_EQ(upsert_message_in_db(conn_, r).error(), "refused");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(text(conn_, "SELECT content_text FROM session_messages"), "v1");
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::persistence::messages

/*
 * Covers how chat sync events become rows in the local cache. apply_event validates the envelope,
 * then stores the conversation and message snapshots in the payload, or handles a deletion,
 * membership, cursor or preference change by its type. Versions decide whether a snapshot may
 * replace the cached one, and tombstones keep deleted messages from returning. The tests apply
 * events or call the upserts directly, then read the tables back, and a logger with an in-memory
 * sink captures the warnings for skipped events.
 */
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "canonical_sessions/chat_sync/chat_sync_fixture.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {
namespace {

using namespace testing_support;

class ProjectionTest : public ChatSyncTest {
 protected:
  void SetUp() override {
    // spdlog refuses to register a name that is already taken, so a logger left under this name
    // has to be removed first.
    spdlog::drop("tamsu_desktop::canonical_sessions");
    logger_ = std::make_shared<spdlog::logger>("tamsu_desktop::canonical_sessions", sink_);
    spdlog::register_logger(logger_);
  }
  // The registry holds a shared pointer; without this drop, later tests would go on logging into
  // this test's sink.
  void TearDown() override { spdlog::drop("tamsu_desktop::canonical_sessions"); }

  Result<void> apply(const json& envelope) { return apply_event(conn_, kAccount, envelope); }
  // The ASSERT returns from must alone, so a test goes on after a failed call and its later checks
  // may fail as well.
  void must(const Result<void>& r) { ASSERT_TRUE(r.ok()) << r.error(); }
  void put_conversation(const json& c) { must(upsert_conversation(conn_, kAccount, c)); }
  void put_message(const json& m) { must(upsert_message(conn_, kAccount, m)); }
  void enqueue(const std::string& operation_id) {
    // The row is written with plain SQL instead of enqueue_outbox; what matters to these tests is
    // whether it is still there afterwards.
    conn_.exec(("INSERT INTO chat_sync_pending_operations (account_id, operation_id, operation_kind, payload_json, "
                "created_at_ms, updated_at_ms) VALUES ('acct_me', '" +
                operation_id + "', 'send_message', '{}', 1, 1)")
                   .c_str());
  }
  // Returns what the sink has buffered, without filtering by level.
  std::vector<std::string> warnings() { return sink_->last_formatted(); }

  // Holds the last 16 lines; older ones are overwritten.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  std::shared_ptr<spdlog::logger> logger_;
};

TEST_F(ProjectionTest, EnvelopesAreCheckedBeforeTheirTypeTakesEffect) {
  struct Case {
    const char* name;
    json envelope;
    const char* error;  // nullptr: succeeds
  };
  // The version must be an integer, so 2.0 counts as missing. An unknown type is skipped only when
  // critical is the boolean false; absent, true or the text "false" all demand a client update.
  // Types are trimmed but compared with case. For a deletion the payload's shape is checked before
  // the event can take effect, even with a valid entity_id.
  const Case cases[] = {
      {"fractional version",
       {{"protocol_version", 2.0}, {"type", "message.created"}, {"payload", json::object()}},
       "Chat sync snapshot is missing protocol_version"},
      {"newer version",
       {{"protocol_version", 3}, {"type", "message.created"}, {"payload", json::object()}},
       "Unsupported chat sync protocol version"},
      {"no type", {{"protocol_version", 2}, {"type", "  "}}, "Chat sync snapshot is missing type"},
      {"not an object", json::array({2}), "Chat sync snapshot is missing protocol_version"},
      {"unknown, not critical", {{"protocol_version", 2}, {"type", "poll.created"}, {"critical", false}}, nullptr},
      {"unknown, critical absent",
       {{"protocol_version", 2}, {"type", " poll.created "}},
       "CLIENT_UPDATE_REQUIRED: unknown critical event poll.created"},
      {"unknown, critical",
       {{"protocol_version", 2}, {"type", "poll.created"}, {"critical", true}},
       "CLIENT_UPDATE_REQUIRED: unknown critical event poll.created"},
      {"unknown, critical as text",
       {{"protocol_version", 2}, {"type", "poll.created"}, {"critical", "false"}},
       "CLIENT_UPDATE_REQUIRED: unknown critical event poll.created"},
      {"capitalised known type", event("Message.created", json::object()),
       "CLIENT_UPDATE_REQUIRED: unknown critical event Message.created"},
      {"known type padded", event("  message.created\t", json::object()), nullptr},
      {"visibility without payload", {{"protocol_version", 2}, {"type", "session.visibility.snapshot"}}, nullptr},
      {"array payload", event("message.updated", json::array()), "Chat sync event payload is invalid"},
      {"array payload of a deletion", event("message.deleted", json::array(), {{"entity_id", "m1"}}),
       "Chat sync event payload is invalid"},
      {"deletion without entity", event("message.deleted", json::object()), "Chat sync snapshot is missing entity_id"},
      {"conversation that is no object", event("conversation.updated", {{"conversation", nullptr}}),
       "Chat sync snapshot is missing id"},
      {"session deletion without id", event("session.deleted", {{"sessionId", " "}}),
       "Chat sync session deletion is missing sessionId"},
      {"cursor that is no object", event("read_cursor.updated", {{"cursor", 5}}, {{"conversation_id", "c1"}}),
       "Chat sync cursor event is invalid"},
      {"preferences missing", event("conversation.preferences.updated", json::object(), {{"conversation_id", "c1"}}),
       "Chat sync preference event is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply(c.envelope);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
  // No case may leave a row behind, and that includes the accepted ones, which carry no snapshot
  // to store.
  EXPECT_EQ(count("chat_sync_messages") + count("chat_sync_conversations"), 0);
}

TEST_F(ProjectionTest, IntegersMustBeSigned64BitWithoutFraction) {
  // c is 2^64 - 1, which fits an unsigned but not a signed 64-bit integer. Together with the
  // fraction 7.5, the text "7" and the absent key f it is reported as missing, not as malformed.
  const json value = {{"a", 7}, {"b", 7.5}, {"c", 18446744073709551615ULL}, {"d", -9}, {"e", "7"}};
  EXPECT_EQ(*required_i64(value, "a"), 7);
  EXPECT_EQ(*required_i64(value, "d"), -9);
  for (const char* key : {"b", "c", "e", "f"}) {
    auto r = required_i64(value, key);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), std::string("Chat sync snapshot is missing ") + key);
  }
  EXPECT_EQ(*required_text(json{{"id", "  m1 "}}, "id"), "m1");
}

TEST_F(ProjectionTest, EventsProjectTheirSnapshotsAsSortedCompactText) {
  // One event can carry both snapshots. Several message fields are padded here to show that the
  // columns receive trimmed values.
  must(apply(event("message.created",
                   {{"conversation", conversation("c1", 1, {{"zeta", 1}, {"alpha", "a"}})},
                    {"message", message(" m1 ", "c1", 1, 1, {{"kind", " text "}, {"client_message_id", " op1 "}})}})));
  // The keys come back in alphabetical order without spaces, so equal snapshots are stored as
  // equal text.
  EXPECT_EQ(text(conn_, "SELECT snapshot_json FROM chat_sync_conversations"),
            R"({"alpha":"a","id":"c1","version":1,"zeta":1})");
  auto st = conn_.prepare(
      "SELECT message_id, client_message_id, message_kind, conversation_id, conversation_sequence, updated_at_ms "
      "FROM chat_sync_messages");
  // The statement has to be stepped to its row before the columns can be read.
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "m1");
  EXPECT_EQ(st.text(1), "op1");
  EXPECT_EQ(st.text(2), "text");
  EXPECT_EQ(st.text(3), "c1");
  EXPECT_EQ(st.integer(4), 1);
  // The update time is taken from the fixture's clock, not from the event.
  EXPECT_EQ(st.integer(5), kNow);
}

TEST_F(ProjectionTest, MessageVersionsReplaceOnlyForwardAndKeepKnownIds) {
  put_message(message("m1", "c1", 1, 2, {{"kind", "text"}, {"client_message_id", "op1"}, {"body", "v2"}}));
  // Version 1 after version 2 is accepted without an error but changes nothing, so late deliveries
  // do no harm to the cached body.
  put_message(message("m1", "c1", 1, 1, {{"body", "v1"}}));
  EXPECT_EQ(stored_message("m1")["body"], "v2");
  // Same version replaces; the ids the snapshot lacks stay as cached.
  put_message(message("m1", "c1", 3, 2, {{"body", "v2b"}}));
  EXPECT_EQ(stored_message("m1")["body"], "v2b");
  // The sequence moves from 1 to 3 with the new snapshot, while op1 and text survive from the
  // first one because the second names neither.
  EXPECT_EQ(text(conn_,
                 "SELECT client_message_id || '/' || message_kind || '/' || conversation_sequence "
                 "FROM chat_sync_messages"),
            "op1/text/3");

  // Sequences and versions start at 1, so a zero in either is refused.
  for (const json& bad : {message("m2", "c1", 0, 1), message("m2", "c1", 1, 0)}) {
    auto r = upsert_message(conn_, kAccount, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Chat sync message sequence or version is invalid");
  }
  auto r = upsert_message(conn_, kAccount, json{{"id", "m2"}, {"conversation_id", "c1"}, {"version", 1}});
  ASSERT_FALSE(r.ok());
  // An absent sequence gets the error for missing fields, unlike a sequence that is present but
  // zero.
  EXPECT_EQ(r.error(), "Chat sync snapshot is missing conversation_sequence");
}

TEST_F(ProjectionTest, DeletedMessagesAreTombstonedForGood) {
  enqueue("op1");
  enqueue("op2");
  // A message arriving with the client id of a queued operation proves that the operation got
  // through, so its outbox row is removed and two rows become one.
  put_message(message("m1", "c1", 1, 1, {{"client_message_id", "op1"}}));
  EXPECT_EQ(count("chat_sync_pending_operations"), 1) << "the cloud has op1";
  // Any deleted_at but null counts, false too.
  put_message(message("m1", "c1", 1, 2, {{"deleted_at", false}}));
  // Even a much higher version cannot bring m1 back, because the tombstone is checked regardless
  // of version.
  put_message(message("m1", "c1", 1, 9));
  // An explicit null means not deleted, so m2 is stored as usual.
  put_message(message("m2", "c1", 2, 1, {{"deleted_at", nullptr}}));
  EXPECT_EQ(count("chat_sync_messages", "message_id = 'm1'"), 0);
  EXPECT_EQ(count("chat_sync_messages", "message_id = 'm2'"), 1);
  EXPECT_EQ(count("chat_sync_message_deletions"), 1);

  // A tombstone takes the cached row's outbox operation with it.
  put_message(message("m3", "c1", 3, 1));
  // The client id is set by SQL because a snapshot carrying op2 would clear the operation on
  // arrival, before the tombstone could be tested.
  conn_.exec("UPDATE chat_sync_messages SET client_message_id = 'op2' WHERE message_id = 'm3'");
  // Hiding a message has the same effect as deleting it: the cached row goes and a tombstone
  // stays. The padded entity id is trimmed before the lookup.
  must(apply(event("message.hidden", json::object(), {{"entity_id", " m3 "}})));
  EXPECT_EQ(count("chat_sync_messages", "message_id = 'm3'"), 0);
  EXPECT_EQ(count("chat_sync_pending_operations"), 0);
  EXPECT_EQ(count("chat_sync_message_deletions"), 2);
}

TEST_F(ProjectionTest, AMessageAtAnotherMessagesSequenceReplacesTheStaleRow) {
  put_message(message("old", "c1", 5, 1));
  // The same sequence in another conversation is a separate slot, so this row must survive.
  put_message(message("other", "c2", 5, 1));
  put_message(message("new", "c1", 5, 1));
  // A conversation holds one message per sequence: "new" at 5 pushes out "old" even though their
  // ids differ.
  EXPECT_EQ(count("chat_sync_messages", "conversation_id = 'c1'"), 1);
  EXPECT_EQ(count("chat_sync_messages", "message_id = 'new'"), 1);
  EXPECT_EQ(count("chat_sync_messages", "message_id = 'other'"), 1);

  // An outdated snapshot is not stored, so it displaces nothing.
  put_message(message("new", "c1", 5, 3));
  put_message(message("moved", "c1", 6, 1));
  // "new" is cached at version 3, so this version 2 snapshot is outdated. Had it displaced the
  // holder of sequence 6 before its version was compared, "moved" would be lost for nothing.
  put_message(message("new", "c1", 6, 2));
  EXPECT_EQ(count("chat_sync_messages", "message_id = 'moved'"), 1);
  EXPECT_EQ(scalar(conn_, "SELECT conversation_sequence FROM chat_sync_messages WHERE message_id = 'new'"), 5);
}

TEST_F(ProjectionTest, ConversationVersionsAndSessionBindings) {
  put_conversation(conversation("c1", 2, {{"legacy_session_id", " s1 "}, {"title", "two"}}));
  // As with messages, a lower version is ignored without an error.
  put_conversation(conversation("c1", 1, {{"title", "one"}}));
  EXPECT_EQ(stored_conversation("c1")["title"], "two");
  EXPECT_EQ(text(conn_, "SELECT client_session_id FROM chat_sync_conversations"), "s1");

  // A newer conversation bound to the same session takes the binding.
  put_conversation(conversation("c2", 1, {{"legacy_session_id", "s1"}}));
  // A session belongs to one conversation at a time, so binding s1 to c2 has to clear it on c1.
  EXPECT_EQ(scalar(conn_, "SELECT client_session_id IS NULL FROM chat_sync_conversations WHERE conversation_id = 'c1'"),
            1);
  EXPECT_EQ(text(conn_, "SELECT client_session_id FROM chat_sync_conversations WHERE conversation_id = 'c2'"), "s1");

  // Blank or missing: no binding, and a newer snapshot without one clears it.
  put_conversation(conversation("c3", 1, {{"legacy_session_id", "   "}}));
  // An equal version replaces here too. Unlike a message's client id, which is kept when a
  // snapshot lacks it, a session binding is cleared.
  put_conversation(conversation("c2", 1));
  // The three are c1, which lost its session to c2, then c2 after its replacement, and c3 with the
  // blank id.
  EXPECT_EQ(count("chat_sync_conversations", "client_session_id IS NULL"), 3);

  auto r = upsert_conversation(conn_, kAccount, conversation("c4", 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Chat sync conversation version is invalid");
}

TEST_F(ProjectionTest, SessionDeletionAndOwnMembershipRemovalDropCachedConversations) {
  put_conversation(conversation("c1", 1, {{"legacy_session_id", "s1"}}));
  put_conversation(conversation("c2", 1, {{"legacy_session_id", "s2"}}));
  put_message(message("m1", "c1", 1));
  put_message(message("m2", "c2", 1));

  // The event names a session, so c1 is found through its binding to s1. Its message m1 goes with
  // it, while c2 and m2 stay.
  must(apply(event("session.deleted", {{"sessionId", " s1 "}})));
  EXPECT_EQ(count("chat_sync_conversations"), 1);
  EXPECT_EQ(count("chat_sync_messages"), 1);

  // Another member leaving changes nothing, not even by its payload's snapshots.
  must(apply(event(
      "membership.removed",
      {{"account_id", "acct_other"}, {"conversation", conversation("c9", 1)}, {"message", message("m9", "c9", 1)}},
      {{"conversation_id", "c2"}})));
  // Had the payload's snapshots been stored, c9 and m9 would raise both counts to 2.
  EXPECT_EQ(count("chat_sync_conversations"), 1);
  EXPECT_EQ(count("chat_sync_messages"), 1);
  // When the removed member is the account itself, the conversation named in the envelope is
  // dropped together with its messages.
  must(apply(event("membership.removed", {{"account_id", kAccount}}, {{"conversation_id", "c2"}})));
  EXPECT_EQ(count("chat_sync_conversations") + count("chat_sync_messages"), 0);
}

TEST_F(ProjectionTest, CursorEventsWriteOnlyThePositionsTheyCarry) {
  // The members give each position a distinct starting value, and the last entry is no object, to
  // check that a merge passes over it unchanged.
  put_conversation(conversation(
      "c1", 4,
      {{"members", json::array({{{"account_id", kAccount}, {"last_delivered_sequence", 8}, {"last_read_sequence", 6}},
                                {{"account_id", "acct_b"}, {"last_delivered_sequence", 3}, {"last_read_sequence", 3}},
                                "not a member"})}}));
  // Moves the clock so that the update time at the end can only come from the cursor events.
  advance_ms(10);
  // Carries just the delivered position for one account: 8 becomes 9, the read position stays 6,
  // and acct_b is not touched.
  must(apply(event("delivery_cursor.updated", {{"cursor", {{"account_id", kAccount}, {"last_delivered_sequence", 9}}}},
                   {{"conversation_id", "c1"}})));
  json members = stored_conversation("c1")["members"];
  EXPECT_EQ(members[0]["last_delivered_sequence"], 9);
  EXPECT_EQ(members[0]["last_read_sequence"], 6) << "a delivery cursor keeps the read position";
  EXPECT_EQ(members[1]["last_read_sequence"], 3);
  EXPECT_EQ(members[2], "not a member");

  // A lower position still overwrites; the row's version stays.
  must(apply(event("read_cursor.updated", {{"cursor", {{"account_id", kAccount}, {"last_read_sequence", 2}}}},
                   {{"conversation_id", "c1"}})));
  // The read position drops from 6 to 2, so positions are not held to move forward only.
  EXPECT_EQ(stored_conversation("c1")["members"][0]["last_read_sequence"], 2);
  // Since the version stays at 4, later snapshots are still compared with the last one received.
  EXPECT_EQ(scalar(conn_, "SELECT version FROM chat_sync_conversations"), 4);
  EXPECT_EQ(scalar(conn_, "SELECT updated_at_ms FROM chat_sync_conversations"), kNow + 10);
}

TEST_F(ProjectionTest, PreferencesReplaceTheCachedMember) {
  put_conversation(conversation("c1", 1, {{"preferences", {{"muted", true}}}}));
  must(apply(
      event("conversation.preferences.updated", {{"preferences", {{"pinned", 1}}}}, {{"conversation_id", "c1"}})));
  // The object is replaced as a whole and not merged: muted is gone after an event that mentions
  // only pinned.
  EXPECT_EQ(stored_conversation("c1")["preferences"], json({{"pinned", 1}}));
  // A null is a valid value to store, whereas an event without the preferences key is refused.
  must(apply(event("conversation.preferences.updated", {{"preferences", nullptr}}, {{"conversation_id", "c1"}})));
  // Checked apart from the value, because indexing a mutable json object by an absent key yields
  // null as well.
  EXPECT_TRUE(stored_conversation("c1").contains("preferences"));
  EXPECT_TRUE(stored_conversation("c1")["preferences"].is_null());
}

TEST_F(ProjectionTest, EventsForAConversationNotCachedAreSkippedWithAWarning) {
  // The call succeeds although c404 has no row, so one unknown conversation does not stop the
  // events that follow.
  must(apply(event("read_cursor.updated", {{"cursor", {{"account_id", kAccount}, {"last_read_sequence", 2}}}},
                   {{"conversation_id", "c404"}})));
  must(apply(event("conversation.preferences.updated", {{"preferences", {}}}, {{"conversation_id", "c404"}})));
  // One line for the cursor event and one for the preferences event.
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_EQ(count("chat_sync_conversations"), 0);

  // The event's own snapshot comes first, so its cursor has a row to land on.
  must(apply(event("read_cursor.updated",
                   {{"conversation", conversation("c5", 1, {{"members", json::array({{{"account_id", kAccount}}})}})},
                    {"cursor", {{"account_id", kAccount}, {"last_read_sequence", 4}}}},
                   {{"conversation_id", "c5"}})));
  // The member had no read position in its snapshot, so the 4 must have been added by the cursor
  // merged afterwards.
  EXPECT_EQ(stored_conversation("c5")["members"][0]["last_read_sequence"], 4);

  // Called directly, the merge still reports the missing row.
  auto r = merge_conversation_projection(
      conn_, kAccount, "c404",
      MemberCursor{.account_id = kAccount, .last_delivered_sequence = 1, .last_read_sequence = 1});
  // Only apply_event turns this error into a warning; a direct caller has to handle
  // kUnknownConversation itself.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kUnknownConversation);
}

TEST_F(ProjectionTest, AStoredConversationThatIsNoObjectFailsTheMerge) {
  put_conversation(conversation("c1", 1));
  // The text is valid JSON but an array, so there is no member to change and the merge reports the
  // stored row as invalid.
  conn_.exec("UPDATE chat_sync_conversations SET snapshot_json = '[1]'");
  // PreferencesChange takes a pointer, so the value needs a name and has to outlive both calls.
  const json preferences = json::object();
  auto r = merge_conversation_projection(conn_, kAccount, "c1", PreferencesChange{&preferences});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Stored chat sync conversation is invalid");
  conn_.exec("UPDATE chat_sync_conversations SET snapshot_json = '{'");
  // Text that does not parse at all must come back as a failed result too, not as an exception.
  EXPECT_FALSE(merge_conversation_projection(conn_, kAccount, "c1", PreferencesChange{&preferences}).ok());
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::chat_sync

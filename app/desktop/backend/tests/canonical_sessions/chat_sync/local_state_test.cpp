/*
 * Reads back what the chat sync cache holds for one account and compares it with ids or compact
 * JSON. The tests fill the tables through the same upsert and apply functions that project events,
 * and switch to plain SQL for states those calls would not leave behind, such as broken snapshots.
 * load_state supplies the whole picture, while load_coverage and load_message_refs are narrower
 * reads over the cached messages. A last test, without a database, covers how an outbox failure
 * request is read from JSON.
 */
#include "tamsu/desktop/canonical_sessions/chat_sync/local_state.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "canonical_sessions/chat_sync/chat_sync_fixture.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/reads.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/requests.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/visibility.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {
namespace {

using namespace testing_support;

class LocalStateTest : public ChatSyncTest {
 protected:
  void put_conversation(const std::string& id, json extra = json::object()) {
    auto r = upsert_conversation(conn_, kAccount, conversation(id, 1, std::move(extra)));
    // A failed ASSERT returns from this helper only; the calling test carries on and may then fail
    // on missing rows.
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // Messages 1..n of a conversation, with the kind "agent-model-change" at `model_changes`.
  void put_messages(const std::string& conversation_id, std::int64_t n, std::vector<std::int64_t> model_changes = {}) {
    // One explicit transaction spans the batch, so SQLite does not commit once per message.
    conn_.exec("BEGIN");
    for (std::int64_t seq = 1; seq <= n; ++seq) {
      const bool change = std::find(model_changes.begin(), model_changes.end(), seq) != model_changes.end();
      // Ids have the form conversation:sequence, for example "b-group:30", so a test can spell out
      // the expected list from the two parts.
      json m = message(conversation_id + ":" + std::to_string(seq), conversation_id, seq, 1,
                       {{"kind", change ? "agent-model-change" : "text"}});
      auto r = upsert_message(conn_, kAccount, m);
      ASSERT_TRUE(r.ok()) << r.error();
    }
    conn_.exec("COMMIT");
  }
  ChatSyncLocalState state() {
    auto r = load_state(conn_, kAccount);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
    // macros. After a failed load the caller gets a default state.
    EXPECT_TRUE(r.ok()) << r.error();
    // Each use of this helper also checks that load_state has ended any transaction it opened on
    // conn_.
    EXPECT_FALSE(conn_.in_transaction());
    return r.ok() ? std::move(*r) : ChatSyncLocalState{};
  }
  static std::vector<std::string> ids(const std::vector<core::json::Tree>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m->at("id"));
    return out;
  }
};

TEST_F(LocalStateTest, AnAccountWithoutDataReadsEmptyInDeclaredKeyOrder) {
  put_conversation("other");  // another account's cache is not looked at
  // put_conversation writes under kAccount, so the row is moved to the other account afterwards,
  // which leaves acct_me with no rows at all.
  conn_.exec("UPDATE chat_sync_conversations SET account_id = 'acct_other'");
  const auto empty = state();
  // Comparing text instead of values also pins the key order. Without a state row the cursor is
  // null and the stream position 0, and visibility is null rather than an object of empty lists.
  EXPECT_EQ(dump_compact(to_json(empty)),
            R"({"pinEvents":[],"pinCacheReady":false,"visibility":null,"accountId":"acct_me","cursor":null,)"
            R"("lastStreamSeq":0,"conversations":[],"messages":[]})");
}

TEST_F(LocalStateTest, CarriesCursorPinsAndVisibility) {
  conn_.exec("INSERT INTO chat_sync_state VALUES ('acct_me', 'cur-9', 9, 1)");
  const json snapshot_event = event("session.visibility.snapshot", {{"visibility",
                                                                     {{"hiddenSessionIds", json::array()},
                                                                      {"deletedSessionIds", json::array()},
                                                                      {"pinnedSessionIds", json::array({"s1"})},
                                                                      {"mutedSessionIds", json::array()},
                                                                      {"unreadSessionIds", json::array()},
                                                                      {"pinnedGroupSpaceIds", json::array()}}}});
  const json pin = event("session.pin.updated", {{"sessionId", "s1"}}, {{"event_id", "p1"}, {"stream_seq", 9}});
  ASSERT_TRUE(apply_visibility_events(conn_, kAccount, {snapshot_event}, true).ok());
  // The pin cache reads as not ready for an account without data; after this call it must read as
  // ready.
  ASSERT_TRUE(apply_pin_events(conn_, kAccount, {pin}, true).ok());
  const auto s = state();
  EXPECT_EQ(s.cursor, "cur-9");
  EXPECT_EQ(s.last_stream_seq, 9);
  ASSERT_EQ(s.pin_events.size(), 1u);
  EXPECT_EQ(s.pin_events[0]->at("event_id"), "p1");
  EXPECT_TRUE(s.pin_cache_ready);
  // Has to be fatal, since the next line dereferences the value.
  ASSERT_TRUE(s.visibility);
  EXPECT_EQ(s.visibility->at("pinnedSessionIds"), json::array({"s1"}));
}

// A direct conversation yields its newest 64 messages, others just their newest one. The newest
// model change is added when it falls outside that selection. Results are grouped by conversation
// id and ascend by sequence within each group.
TEST_F(LocalStateTest, DirectConversationsShowTheirWindowOthersTheirNewestAndModelChange) {
  put_conversation("a-direct", {{"kind", "direct"}});
  put_conversation("b-group", {{"kind", "group"}});
  put_conversation("c-group", {{"kind", "group"}});
  put_messages("a-direct", 100, {10});
  put_messages("b-group", 100, {20, 30});
  put_messages("c-group", 100, {100});
  put_messages("d-uncached", 3);  // messages of a conversation whose snapshot is missing

  const auto s = state();
  // d-uncached has messages but no conversation row, so it is absent here, yet its newest message
  // still appears below, as for a group.
  ASSERT_EQ(s.conversations.size(), 3u);
  EXPECT_EQ(s.conversations[0]->at("id"), "a-direct");
  // Sequence 10 lies before the window 37..100 and comes back only because it is the latest model
  // change.
  std::vector<std::string> expected{"a-direct:10"};
  for (int seq = 37; seq <= 100; ++seq) expected.push_back("a-direct:" + std::to_string(seq));
  // Of b-group's changes at 20 and 30 only 30 survives. In c-group the change is itself the newest
  // message, so 100 is listed once.
  for (const char* id : {"b-group:30", "b-group:100", "c-group:100", "d-uncached:3"}) expected.push_back(id);
  EXPECT_EQ(ids(s.messages), expected);
}

TEST_F(LocalStateTest, RepliesToOneRequestComeBackAsTheOneTheCompactionKeeps) {
  put_conversation("d", {{"kind", "direct"}});
  // Builds a reply sent by the account itself, whose text carries a prefix and a JSON projection.
  // All replies share requestId r1, which makes them candidates for the same slot.
  auto reply = [](const std::string& id, std::int64_t seq, const char* state, const std::string& text) {
    json projection = {{"kind", "agent-response"}, {"requestId", "r1"}, {"text", text}, {"deliveryState", state}};
    return with_text(message(id, "d", seq, 1, {{"sender_account_id", kAccount}}),
                     envelope_text(kAgentResponsePrefix, projection));
  };
  for (const json& m : {message("q", "d", 1), reply("r-a", 2, "processing", "Wor"), reply("r-b", 3, "final", "Done"),
                        reply("r-c", 4, "processing", "Working longer")}) {
    ASSERT_TRUE(upsert_message(conn_, kAccount, m).ok());
  }
  // r-b wins because it is final, although r-c has a higher sequence and longer text than the
  // first attempt. The question q belongs to no request and stays.
  EXPECT_EQ(ids(state().messages), (std::vector<std::string>{"q", "r-b"}));

  // In a group the newest message is the newest the compaction keeps.
  conn_.exec("UPDATE chat_sync_conversations SET snapshot_json = json_set(snapshot_json, '$.kind', 'group')");
  // Changing the kind inside the stored snapshot is enough to switch the rule. The result is r-b
  // and not r-c, so compaction is applied before the newest message is picked.
  EXPECT_EQ(ids(state().messages), (std::vector<std::string>{"r-b"}));
}

TEST_F(LocalStateTest, AStoredSnapshotThatDoesNotParseFailsTheReadWithTheParsersText) {
  put_conversation("c1");
  put_messages("c1", 3);
  // Damages one row, then expects the load to fail with the JSON parser's own message and to leave
  // no transaction open on the error path.
  const auto broken = [&](const char* sql) {
    conn_.exec(sql);
    auto r = load_state(conn_, kAccount);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("[json.exception.parse_error")) << r.error();
    EXPECT_FALSE(conn_.in_transaction());
  };
  // An older message that a group conversation never shows fails it all the same.
  broken("UPDATE chat_sync_messages SET snapshot_json = '{\"id\":' WHERE message_id = 'c1:1'");
  // The damaged message has to go first, otherwise it could still be the cause of the next
  // failure.
  conn_.exec("DELETE FROM chat_sync_messages");
  broken("UPDATE chat_sync_conversations SET snapshot_json = 'nope'");
  auto list = load_conversations(conn_, kAccount);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().starts_with("[json.exception.parse_error")) << list.error();
}

TEST_F(LocalStateTest, CoverageIsTheCachedStretchOfEachConversation) {
  // Inserted out of order: the stretch must be 3 to 9 with a count of 3. The count is of cached
  // messages, so gaps do not add to it.
  for (std::int64_t seq : {9, 3, 4})
    ASSERT_TRUE(upsert_message(conn_, kAccount, message("b" + std::to_string(seq), "b", seq)).ok());
  ASSERT_TRUE(upsert_message(conn_, kAccount, message("a1", "a", 7)).ok());
  // If this account's row were counted, conversation b would start at 1 with four messages.
  ASSERT_TRUE(upsert_message(conn_, "acct_other", message("x1", "b", 1)).ok());
  // A conversation without messages gives no entry, while a and b are reported although they have
  // no conversation row.
  put_conversation("empty");
  auto r = load_coverage(conn_, kAccount);
  ASSERT_TRUE(r.ok()) << r.error();
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& c : *r) all.push_back(to_json(c));
  EXPECT_EQ(dump_compact(all), R"([{"conversationId":"a","earliestSequence":7,"latestSequence":7,"messageCount":1},)"
                               R"({"conversationId":"b","earliestSequence":3,"latestSequence":9,"messageCount":3}])");
}

TEST_F(LocalStateTest, MessageRefsReadEachAskedConversationOnceInIdOrder) {
  const auto put = [&](const std::string& id, const std::string& conversation_id, std::int64_t seq,
                       std::optional<std::string> client_id) {
    json extra = json::object();
    if (client_id) extra["client_message_id"] = *client_id;
    ASSERT_TRUE(upsert_message(conn_, kAccount, message(id, conversation_id, seq, 1, extra)).ok());
  };
  put("m-c2-b", "c2", 5, "op-2b");
  put("m-c2-a", "c2", 2, "op-2a");
  put("m-c1", "c1", 1, "op-1");
  // Without a client message id there is nothing to refer to, so this message must be missing from
  // the result.
  put("m-c1-plain", "c1", 2, std::nullopt);
  put("m-c3", "c3", 1, "op-3");
  // Asked ids are trimmed, blanks dropped and repeats merged: these five entries come down to c1
  // and c2, and c3 is not read.
  auto r = load_message_refs(conn_, kAccount, {" c2", "c1", "c2", "", "  "});
  ASSERT_TRUE(r.ok()) << r.error();
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& ref : *r) all.push_back(to_json(ref));
  EXPECT_EQ(dump_compact(all), R"([{"id":"m-c1","client_message_id":"op-1","conversation_id":"c1"},)"
                               R"({"id":"m-c2-a","client_message_id":"op-2a","conversation_id":"c2"},)"
                               R"({"id":"m-c2-b","client_message_id":"op-2b","conversation_id":"c2"}])");
  // An empty request means no conversations, not all of them.
  auto none = load_message_refs(conn_, kAccount, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ChatSyncOutboxFailureRecord, ReadFromAnObjectOrAnArrayOfExactlyFourValues) {
  // Folds both outcomes into one string: the four fields joined by bars, or "refused: " plus the
  // text of the exception that read_request throws.
  auto read = [](const char* text) -> std::string {
    try {
      ChatSyncOutboxFailureRequest out;
      read_request(core::json::parse(text), out);
      return out.account_id + "|" + out.operation_id + "|" + out.error + "|" + (out.retryable ? "true" : "false");
    } catch (const std::exception& e) {
      return std::string("refused: ") + e.what();
    }
  };
  // An object may carry unknown keys, but the array form goes by position and must have the exact
  // length.
  EXPECT_EQ(read(R"({"accountId":"a","operationId":"o","error":"e","retryable":true,"extra":1})"), "a|o|e|true");
  EXPECT_EQ(read(R"(["a","o","e",false])"), "a|o|e|false");
  // In turn: a missing key, a null where text is needed, five values, three values, and a number
  // in the place of the error text.
  for (const char* refused : {R"({"accountId":"a","operationId":"o","error":"e"})",
                              R"({"accountId":"a","operationId":"o","error":null,"retryable":true})",
                              R"(["a","o","e",false,1])", R"(["a","o","e"])", R"(["a","o",3,false])"}) {
    EXPECT_TRUE(read(refused).starts_with("refused: ")) << refused;
  }
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::chat_sync

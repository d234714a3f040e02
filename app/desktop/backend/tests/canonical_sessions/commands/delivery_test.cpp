/*
 * Exercises the canonical commands that update a message's delivery, append and upsert messages,
 * create delegated exchanges and classify older group title notices. Most tests plant rows in SQL,
 * send a command and compare its answer with what a query finds in the store, so the two must
 * agree. The refusal tests also check that nothing was changed. One test forks two writers at the
 * same session to check its numbering, and it has to close its connections before forking.
 */
#include "tamsu/desktop/canonical_sessions/commands/delivery.hpp"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/commands/command_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/testing/forked.hpp"

namespace tamsu::desktop::canonical_sessions::commands::delivery {
namespace {

using nlohmann::json;

class DeliveryTest : public testing_support::CommandTest {
 protected:
  // A request that is valid as it stands, so a test changes only the field it is about.
  static json delivery(const char* message_id = "m1", const char* session_id = "s1") {
    return {{"messageId", message_id},
            {"sessionId", session_id},
            {"status", "sending"},
            {"deliveryState", "sending"},
            {"deliveredRecipientIds", json::array()},
            {"pendingRecipientIds", json::array()},
            {"exhaustedRecipientIds", json::array()}};
  }
  json update(const json& request) {
    return answer("desktop_canonical_update_message_delivery", {{"request", request}});
  }
  std::string refused(const json& request) {
    return refusal("desktop_canonical_update_message_delivery", {{"request", request}});
  }
  // Carries no id and no source, so each append of it makes a new message.
  static json append(const char* session_id = "s1") {
    return {{"sessionId", session_id},
            {"senderIdentityId", "human:me"},
            {"senderRole", "user"},
            {"messageKind", "text"},
            {"contentText", "hi"}};
  }
};

// Follows one update through each place it touches: the content, the hash, the message and session
// times, and the answer.
TEST_F(DeliveryTest, ContentIsRewrittenWithSortedKeysAndItsHashFollows) {
  auto conn = open();
  add_session(conn, "s1");
  // The keys are out of order at both levels, to show that sorting reaches nested objects and not
  // just the outer one.
  add_message(conn, {.id = "m1", .created_at_ms = 500, .content_json = R"({"z":1,"a":{"y":2,"b":3}})"});

  auto delta = update(delivery());
  const std::string stored = text(conn, "SELECT content_json FROM session_messages WHERE id = 'm1'");
  EXPECT_EQ(stored,
            R"({"a":{"b":3,"y":2},"deliveredRecipientIds":[],"deliveryState":"sending","exhaustedRecipientIds":[],)"
            R"("pendingRecipientIds":[],"z":1})");
  // The hash covers the message text, a bar and the new content. The word hello is the default
  // text of a planted row, which this test does not change.
  const std::string hash = hash_hex("hello|" + stored, 16);
  EXPECT_EQ(text(conn, "SELECT content_hash FROM session_messages WHERE id = 'm1'"), hash);
  EXPECT_EQ(delta["contentHash"], hash);
  // One time is taken for the whole update, so the message, its session and the answer must all
  // show the same value.
  const std::int64_t now = scalar(conn, "SELECT updated_at_ms FROM session_messages WHERE id = 'm1'");
  EXPECT_GT(now, 1000);
  EXPECT_EQ(delta["updatedAtMs"], now);
  EXPECT_EQ(delta["sessionUpdatedAtMs"], now);
  EXPECT_EQ(scalar(conn, "SELECT updated_at_ms FROM sessions WHERE id = 's1'"), now);
  EXPECT_EQ(delta["sessionLastMessageAtMs"], 500);  // the session had none

  // The answer's keys in their declared order.
  const auto ordered =
      nlohmann::ordered_json::parse(call("desktop_canonical_update_message_delivery", {{"request", delivery()}}).body);
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  // A second update of the same message supplies this answer. It is parsed into an ordered_json,
  // since the plain json type would sort the keys and hide their order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"messageId", "sessionId", "status", "deliveryState", "deliveredRecipientIds",
                                      "pendingRecipientIds", "exhaustedRecipientIds", "updatedAtMs", "contentHash",
                                      "sessionUpdatedAtMs", "sessionLastMessageAtMs"}));
}

TEST_F(DeliveryTest, ValuesAreTrimmedListsReplacedAndNonObjectContentDropped) {
  auto conn = open();
  // The session's last message time of 9000 is later than m1's 1000, and the update must not move
  // it back.
  add_session(conn, "s1", "direct-agent", nullptr, 9000);
  // The content is valid JSON but an array, so there are no keys in it to keep.
  add_message(conn, {.id = "m1", .content_json = R"(["old"])"});
  add_message(conn, {.id = "m2", .sequence_num = 2});

  auto request = delivery(" m1 ", " s1 ");
  request["status"] = " delivered ";
  request["deliveryState"] = "partial";
  // Ids are trimmed but not made unique: " a ", b and b are stored as a, b and b.
  request["deliveredRecipientIds"] = {" a ", "b", "b"};
  auto delta = update(request);
  EXPECT_EQ(delta["messageId"], "m1");
  EXPECT_EQ(delta["status"], "delivered");
  EXPECT_EQ(delta["deliveredRecipientIds"], json({"a", "b", "b"}));
  EXPECT_EQ(delta["sessionLastMessageAtMs"], 9000);  // already later than the message
  EXPECT_EQ(text(conn, "SELECT status FROM session_messages WHERE id = 'm1'"), "delivered");
  // The old array is gone, and the new object has the four delivery keys and nothing else.
  EXPECT_EQ(json::parse(text(conn, "SELECT content_json FROM session_messages WHERE id = 'm1'")),
            json({{"deliveryState", "partial"},
                  {"deliveredRecipientIds", {"a", "b", "b"}},
                  {"pendingRecipientIds", json::array()},
                  {"exhaustedRecipientIds", json::array()}}));
  // A message without content gets the four keys alone.
  update(delivery("m2"));
  EXPECT_EQ(json::parse(text(conn, "SELECT content_json FROM session_messages WHERE id = 'm2'")).size(), 4u);
}

TEST_F(DeliveryTest, RefusalsComeInTheirOrderAndChangeNothing) {
  auto conn = open();
  add_session(conn, "s1");
  add_session(conn, "s2");
  add_message(conn, {.id = "m1"});
  // The content of this row cannot be parsed, and that comes to light only when an update tries to
  // rewrite it.
  add_message(conn, {.id = "bad", .sequence_num = 2, .content_json = "{not json"});

  struct Case {
    json patch;
    std::string sentence;
  };
  // Some cases break two rules at once to fix the order of the checks. The first has a blank
  // message id and a bad status, and the message id is named; a later one has blank ids in two
  // lists, and the pending list is named. Status is trimmed but case counts, so Delivered is
  // refused. The word partial is a delivery state elsewhere in these tests but is no status.
  const std::vector<Case> cases = {
      {{{"messageId", " "}, {"status", "nope"}}, "Message id is required"},
      {{{"sessionId", ""}}, "Session id is required"},
      {{{"status", "Delivered"}}, "Invalid canonical message status: Delivered"},
      {{{"status", " partial "}}, "Invalid canonical message status: partial"},
      {{{"deliveryState", "done"}}, "Invalid canonical message delivery state: done"},
      {{{"deliveredRecipientIds", {"a", "  "}}},
       "Canonical message delivered recipient ids must not contain blank ids"},
      {{{"pendingRecipientIds", {" "}}, {"exhaustedRecipientIds", {""}}},
       "Canonical message pending recipient ids must not contain blank ids"},
      {{{"exhaustedRecipientIds", {""}}}, "Canonical message exhausted recipient ids must not contain blank ids"},
      {{{"sessionId", " s2 "}}, "Canonical message m1 belongs to session s1, not s2"},
  };
  for (const auto& c : cases) {
    json request = delivery();
    // Overwrites just the keys in the patch, so the rest of the request stays valid and cannot
    // cause the refusal.
    request.update(c.patch);
    EXPECT_EQ(refused(request), c.sentence) << c.patch.dump();
  }
  // The request itself is valid here; it is the stored content that fails to parse, after the
  // checks above have passed.
  EXPECT_TRUE(refused(delivery("bad")).find("parse error") != std::string::npos);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM session_messages WHERE content_json LIKE '%deliveryState%'"), 0);
  // Planted sessions have an updated time of 1, so any other value would mean that a refused
  // request had touched one.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sessions WHERE updated_at_ms <> 1"), 0);

  // An unknown message answers null, whatever the session.
  auto none = call("desktop_canonical_update_message_delivery", {{"request", delivery("nobody", "nowhere")}});
  ASSERT_TRUE(none.ok) << none.body;
  EXPECT_EQ(none.body, "null");
  // A number inside a list is refused while decoding.
  json typed = delivery();
  // The list holds a number where an id is expected. The error names the whole request and not the
  // field inside it.
  typed["pendingRecipientIds"] = {1};
  EXPECT_TRUE(refused(typed).starts_with("invalid args `request`"));
}

// The fast commands answer a single message, and the others answer the state with its messages.
TEST_F(DeliveryTest, AppendsAndUpsertsAnswerTheMessageOrTheState) {
  auto conn = open();
  add_session(conn, "s1");
  add_session(conn, "s2");
  json sourced = append();
  sourced["sourceTransport"] = "desktop-chat";
  sourced["sourceEventId"] = "e1";
  auto first = answer("desktop_canonical_append_message_fast", {{"request", sourced}});
  auto second = answer("desktop_canonical_append_message_fast", {{"request", sourced}});
  // The same transport and event id mark a repeated delivery: the second append answers the
  // message already stored, and only one row exists.
  EXPECT_EQ(first["id"], second["id"]);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM session_messages"), 1);

  auto state = answer("desktop_canonical_append_message", {{"request", append()}});
  // This append has no source to match, so it becomes a second message and takes the next number
  // in the session.
  ASSERT_EQ(state["messages"].size(), 2u);
  EXPECT_EQ(state["messages"][1]["sequenceNum"], 2);

  // The id belongs to a message in s1 while the request names s2, and an upsert must not carry a
  // message from one session to another.
  json moved = append("s2");
  moved["id"] = first["id"];
  EXPECT_EQ(refusal("desktop_canonical_upsert_message_fast", {{"request", moved}}),
            "Canonical message session cannot change");
  // With the session unchanged, the same id edits the message where it stands, so it is still
  // first in the list.
  json edited = append();
  edited["id"] = first["id"];
  edited["contentText"] = "edited";
  auto upserted = answer("desktop_canonical_upsert_message", {{"request", edited}});
  EXPECT_EQ(upserted["messages"][0]["contentText"], "edited");
}

// Each append reads the session's highest number and inserts under one
// write lock, so two processes never take the same number.
TEST_F(DeliveryTest, TwoProcessesAppendingToOneSessionTakeDistinctNumbers) {
  {
    auto conn = open();
    add_session(conn, "s1");
  }
  // A SQLite connection must not be carried across a fork. The block above has already let go of
  // its own connection, and this closes the ones left idle in the cache, so each child opens its
  // own.
  connection_cache::close_idle();
  constexpr int kEach = 500;
  // Runs in a child process, where its return value becomes the exit code: 3 means that an append
  // failed, 0 that all of them went through.
  auto writer = [] {
    for (int i = 0; i < kEach; ++i) {
      // The request is moved into the call, so a new one is filled in on each round.
      AppendCanonicalMessageRequest request;
      request.session_id = "s1";
      request.sender_identity_id = "human:me";
      request.sender_role = "user";
      request.message_kind = "text";
      request.content_text = "m";
      if (!desktop_canonical_append_message_fast(std::move(request)).ok()) return 3;
    }
    return 0;
  };
  pid_t a = tamsu::testing::fork_child(writer);
  // Both children are started before either is waited for, otherwise they would run one after the
  // other and not compete for numbers.
  pid_t b = tamsu::testing::fork_child(writer);
  EXPECT_EQ(tamsu::testing::wait_exit(a), 0);
  EXPECT_EQ(tamsu::testing::wait_exit(b), 0);
  auto conn = open();
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM session_messages"), 2 * kEach);
  // Two writers of 500 make 1000 rows. With 1000 distinct numbers and a highest of 1000, numbering
  // from 1 leaves neither a duplicate nor a gap.
  EXPECT_EQ(scalar(conn, "SELECT count(DISTINCT sequence_num) FROM session_messages"), 2 * kEach);
  EXPECT_EQ(scalar(conn, "SELECT max(sequence_num) FROM session_messages"), 2 * kEach);
}

// The status is trimmed and put in lower case, the blank transport falls back to bridge, and the
// missing context policy becomes recent-window. bridgeRequestId is accepted as another name for
// sourceRequestId.
TEST_F(DeliveryTest, DelegatedExchangesTakeTheirDefaultsAndEitherHostKey) {
  auto state = answer("desktop_canonical_create_delegated_exchange", {{"request",
                                                                       {{"sessionId", "s9"},
                                                                        {"initiatorIdentityId", "human:me"},
                                                                        {"targetIdentityId", "agent:a"},
                                                                        {"status", " Processing "},
                                                                        {"transport", "   "},
                                                                        {"bridgeRequestId", "r1"}}}});
  ASSERT_EQ(state["delegatedExchanges"].size(), 1u);
  const auto& exchange = state["delegatedExchanges"][0];
  EXPECT_TRUE(exchange["id"].get<std::string>().starts_with("delegation:"));
  // The prefix "delegation:" is 11 characters long, and 32 more follow it.
  EXPECT_EQ(exchange["id"].get<std::string>().size(), 11u + 32u);
  EXPECT_EQ(exchange["transport"], "bridge");
  EXPECT_EQ(exchange["contextPolicy"], "recent-window");
  EXPECT_EQ(exchange["status"], "processing");
  EXPECT_EQ(exchange["sourceRequestId"], "r1");

  // Two names for one field are refused when they appear together, even though both have the same
  // value here.
  const std::string both =
      refusal("desktop_canonical_create_delegated_exchange", {{"request",
                                                               {{"sessionId", "s9"},
                                                                {"initiatorIdentityId", "human:me"},
                                                                {"targetIdentityId", "agent:a"},
                                                                {"sourceHostId", "h"},
                                                                {"bridgeHostId", "h"}}}});
  EXPECT_TRUE(both.starts_with("invalid args `request`")) << both;
  EXPECT_NE(both.find("sourceHostId"), std::string::npos) << both;
}

// Legacy notices -------------------------------------------------------------

class LegacyNoticeTest : public testing_support::CommandTest {
 protected:
  // The extra text goes in just before the closing brace, so it has to begin with a comma.
  static std::string notice_content(const char* extra = "") {
    return std::string(R"({"kind":"group-title-update","scope":"group")") + extra + "}";
  }
  // The id and the event id are built from the same cloud id with different prefixes. The row
  // lands in the default session s1, so a test that needs another session moves it afterwards. The
  // local strings outlive the insert that borrows their characters.
  void add_notice(Connection& conn, const std::string& cloud_id, std::int64_t sequence, std::int64_t created,
                  const std::string& content, const char* prefix = "cloud-group-title-notice:") {
    const std::string id = prefix + cloud_id;
    const std::string event = "cloud-group-title-update:" + cloud_id;
    add_message(conn, {.id = id,
                       .sequence_num = sequence,
                       .created_at_ms = created,
                       .content_json = content.c_str(),
                       .source_transport = "cloud-group-title-update",
                       .source_event_id = event.c_str(),
                       .sender_role = "system",
                       .message_kind = "status"});
  }
  json list() { return answer("desktop_canonical_list_legacy_cloud_group_title_notice_ids", json::object()); }
  // Wraps the list of requests as the command expects; each entry pairs a cloud message id with a
  // kind.
  json classify(const json& requests) {
    return answer("desktop_canonical_classify_legacy_cloud_group_title_notices", {{"requests", requests}});
  }
};

// A missing, null or blank kind all count as having none. A notice that already has a kind is left
// out, and so is one whose scope is not group.
TEST_F(LegacyNoticeTest, OnlyNoticesWithoutAKindAreListedAndTheExactPrefixCounts) {
  auto conn = open();
  add_session(conn, "g1", "group");
  add_notice(conn, "c3", 3, 10, notice_content());
  add_notice(conn, "c1", 1, 30, notice_content(R"(,"sourceControlKind":"  ")"));
  add_notice(conn, "c2", 1, 20, notice_content(R"(,"sourceControlKind":null)"));
  add_notice(conn, "done", 4, 40, notice_content(R"(,"sourceControlKind":"group-invite")"));
  add_notice(conn, "scope", 5, 50, R"({"kind":"group-title-update","scope":"session"})");
  // Another case of the prefix cannot be classified by its id, so it is not listed.
  add_notice(conn, "upper", 6, 60, notice_content(), "Cloud-Group-Title-Notice:");
  // The order is by sequence and then by creation time. c1 and c2 share sequence 1, so c2, created
  // at 20, comes before c1 at 30; c3 is the oldest at 10 but has sequence 3 and comes last.
  EXPECT_EQ(list(), json({"c2", "c1", "c3"}));

  // Working through the list in batches ends with an empty list.
  for (int round = 0; round < 3 && !list().empty(); ++round) {
    json requests = json::array();
    for (const auto& id : list()) requests.push_back({{"cloudMessageId", id}, {"sourceControlKind", "group-update"}});
    classify(requests);
  }
  // The loop above is limited to three rounds, so a list that does not shrink fails here instead
  // of running on.
  EXPECT_EQ(list(), json::array());
}

// Once a notice is marked as synchronization only, it no longer counts as the session's last
// message or as a place someone has read up to.
TEST_F(LegacyNoticeTest, SynchronizationOnlyNoticesGiveUpReadPositionsAndTheLastMessageTime) {
  auto conn = open();
  // The last message times are those of notices: 3000 belongs to b in g1 and 700 to only in g2, so
  // both must be recalculated.
  add_session(conn, "g1", "group", nullptr, 3000);
  add_session(conn, "g2", "group", nullptr, 700);
  add_message(conn, {.id = "m", .session_id = "g1", .sequence_num = 1, .created_at_ms = 500});
  add_notice(conn, "a", 2, 1000, notice_content());
  add_notice(conn, "b", 3, 3000, notice_content());
  // This moves every notice planted so far, so the ones meant for g2 and g3 have to be added after
  // it.
  conn.exec("UPDATE session_messages SET session_id = 'g1' WHERE id LIKE 'cloud-group-title-notice:%'");
  add_notice(conn, "only", 1, 700, notice_content());
  conn.exec("UPDATE session_messages SET session_id = 'g2' WHERE id = 'cloud-group-title-notice:only'");
  add_notice(conn, "title", 9, 9000, notice_content());
  conn.exec("UPDATE session_messages SET session_id = 'g3' WHERE id = 'cloud-group-title-notice:title'");
  // In g1 two people have read up to notice b, and in g2 one has read up to its only message.
  conn.exec(
      "INSERT INTO session_participants (session_id, identity_id, role, added_at_ms, last_read_message_id) VALUES "
      "('g1', 'human:me', 'self', 1, 'cloud-group-title-notice:b'), "
      "('g1', 'human:bo', 'person', 1, 'cloud-group-title-notice:b'), "
      "('g2', 'human:me', 'self', 1, 'cloud-group-title-notice:only')");

  // Ids and kinds are trimmed. An id that matches no notice is skipped, and so is a blank one,
  // even with a kind that would otherwise be refused.
  auto response = classify(json::array({
      {{"cloudMessageId", " b "}, {"sourceControlKind", " group-invite "}},
      {{"cloudMessageId", "a"}, {"sourceControlKind", "group-update"}},
      {{"cloudMessageId", "b"}, {"sourceControlKind", "group-title-update"}},  // the first occurrence wins
      {{"cloudMessageId", "only"}, {"sourceControlKind", "group-update"}},
      {{"cloudMessageId", "title"}, {"sourceControlKind", "group-title-update"}},
      {{"cloudMessageId", "missing"}, {"sourceControlKind", "group-update"}},
      {{"cloudMessageId", " "}, {"sourceControlKind", "anything"}},
  }));
  // The four are b, a, only and title, in the order of their first appearance in the request.
  ASSERT_EQ(response["messages"].size(), 4u);
  EXPECT_EQ(response["messages"][0]["content"]["sourceControlKind"], "group-invite");
  EXPECT_EQ(response["messages"][0]["content"]["synchronizationOnly"], true);
  // A real title update stays an ordinary message, so it gets no such mark and g3 needs no repair.
  EXPECT_FALSE(response["messages"][3]["content"].contains("synchronizationOnly"));
  const std::string stored =
      text(conn, "SELECT content_json FROM session_messages WHERE id = 'cloud-group-title-notice:b'");
  EXPECT_EQ(response["messages"][0]["contentHash"], hash_hex("hello|" + stored, 16));
  // In g1 the message m at 500 is the latest one left. g2 has nothing left, so its time becomes
  // null. replacedThroughAtMs gives the times that were in place before, 3000 and 700.
  EXPECT_EQ(response["sessionRepairs"],
            json::parse(R"([{"sessionId":"g1","lastMessageAtMs":500,"replacedThroughAtMs":3000},)"
                        R"({"sessionId":"g2","lastMessageAtMs":null,"replacedThroughAtMs":700}])"));
  // Both readers step back from b past a, which is synchronization only as well, to m.
  EXPECT_EQ(scalar(conn,
                   "SELECT count(*) FROM session_participants WHERE session_id = 'g1' AND "
                   "last_read_message_id = 'm'"),
            2);
  // With no earlier message to step back to, the read position is cleared.
  EXPECT_EQ(scalar(conn,
                   "SELECT count(*) FROM session_participants WHERE session_id = 'g2' AND "
                   "last_read_message_id IS NULL"),
            1);
  // The session rows must hold the same times that the repairs reported.
  EXPECT_EQ(scalar(conn, "SELECT last_message_at_ms FROM sessions WHERE id = 'g1'"), 500);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sessions WHERE id = 'g2' AND last_message_at_ms IS NULL"), 1);
}

TEST_F(LegacyNoticeTest, ARefusedBatchKeepsNothing) {
  auto conn = open();
  add_session(conn, "g1", "group");
  add_notice(conn, "a", 1, 10, notice_content());
  // The first entry is valid by itself, so finding it still listed afterwards shows that the batch
  // is kept as a whole or not at all. Kinds are compared with case, so Group-Invite is not
  // group-invite.
  EXPECT_EQ(refusal("desktop_canonical_classify_legacy_cloud_group_title_notices",
                    {{"requests", json::array({{{"cloudMessageId", "a"}, {"sourceControlKind", "group-update"}},
                                               {{"cloudMessageId", "x"}, {"sourceControlKind", "Group-Invite"}}})}}),
            "Unsupported Cloud group title synchronization kind: Group-Invite");
  EXPECT_EQ(list(), json({"a"}));

  json many = json::array();
  // Entries may also be arrays with the id first and the kind second. The limit counts entries, so
  // 501 copies of one id are still too many.
  for (int i = 0; i < 501; ++i) many.push_back(json::array({"a", "group-update"}));
  EXPECT_EQ(refusal("desktop_canonical_classify_legacy_cloud_group_title_notices", {{"requests", many}}),
            "At most 500 legacy Cloud group title notices can be classified at once");
  EXPECT_EQ(list(), json({"a"}));
  many.erase(many.begin());
  // Removing one entry leaves exactly 500, which is allowed, and the copies collapse into a single
  // message.
  EXPECT_EQ(classify(many)["messages"].size(), 1u);
  // An empty batch is no error and answers two empty lists.
  EXPECT_EQ(classify(json::array()), json::parse(R"({"messages":[],"sessionRepairs":[]})"));
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::delivery

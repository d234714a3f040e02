/*
 * Checks how one page of a session's messages is cut, ordered and enriched, calling the read model
 * directly on the fixture's connection. Paging tests use rows whose creation times run against
 * their sequence numbers, so a mix-up of the two orders changes the result. The remaining tests
 * add chat sync rows beside the messages and check which message content they alter, and that a
 * snapshot that cannot be parsed fails the page.
 */
#include "tamsu/desktop/canonical_sessions/commands/catalog/message_page.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/commands/catalog/catalog_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::commands::catalog::message_page {
namespace {

using nlohmann::json;

class MessagePageTest : public testing_support::CatalogTest {
 protected:
  void fill(int count) {
    session("s1", 1);
    // Timeline order runs against sequence order: creation times fall as sequence numbers rise.
    for (int i = 1; i <= count; ++i) message({.id = "m" + std::to_string(i), .sequence = i, .created = 10'000 - i});
  }
  CanonicalMessagePage page(MessagePageQuery q) {
    auto r = message_page_in_db(conn_, q);
    // The expectation records an error without stopping the test, so the fallback below returns an
    // empty page for the caller's own checks to run on.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : CanonicalMessagePage{};
  }
};

TEST_F(MessagePageTest, HundredFitsAndHundredAndOneHasOlderInBothOrders) {
  for (int count : {100, 101}) {
    for (bool timeline : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + (timeline ? " timeline" : " sequence"));
      // The ids start again at m1 in each round, so the rows of the previous round have to go
      // first.
      conn_.exec("DELETE FROM sessions; DELETE FROM session_messages;");
      fill(count);
      // No limit is given, so the default page of 100 applies. The padded id must be trimmed both
      // for the lookup and in the reply.
      auto p = page({.session_id = " s1 ", .timeline_order = timeline});
      EXPECT_EQ(p.session_id, "s1");
      ASSERT_EQ(p.messages.size(), 100u);
      EXPECT_EQ(p.has_older, count == 101);
      // With 101 rows, sequence order returns m2 to m101, as 101 - 99 = 2, and leaves out m1.
      // Timeline order returns m100 (created 9900) to m1 (created 9999) and leaves out m101,
      // created at 9899.
      if (!timeline) {
        // Newest by sequence, oldest first.
        EXPECT_EQ(p.messages.front().sequence_num, count - 99);
        EXPECT_EQ(p.messages.back().sequence_num, count);
      } else {
        // Newest by creation time: the smallest sequence numbers, handed back oldest first.
        EXPECT_EQ(p.messages.front().sequence_num, 100);
        EXPECT_EQ(p.messages.back().sequence_num, 1);
      }
      // Oldest and newest name the ends of the page, not the smallest and largest number: in
      // timeline order the oldest is 100 and the newest is 1.
      EXPECT_EQ(p.oldest_sequence_num, p.messages.front().sequence_num);
      EXPECT_EQ(p.newest_sequence_num, p.messages.back().sequence_num);
    }
  }
}

TEST_F(MessagePageTest, LimitIsClampedAndCursorsFollowTheirOwnOrderOnly) {
  fill(300);
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t size;
  };
  // A given limit is clamped to the range 25 to 200, and a missing one means 100. The 300 stored
  // rows exceed the upper bound, so the page size shows the limit and not a shortage of messages.
  for (const Case& c :
       {Case{0, 25}, Case{-5, 25}, Case{10, 25}, Case{1000, 200}, Case{std::nullopt, 100}, Case{150, 150}}) {
    EXPECT_EQ(page({.session_id = "s1", .limit = c.limit}).messages.size(), c.size);
  }
  // Matches the values that fill gave to m50, whose creation time is 10000 - 50 = 9950.
  CanonicalTimelineCursor cursor{.created_at_ms = 10'000 - 50, .sequence_num = 50, .id = "m50"};
  // The sequence bound is exclusive: 25 messages before 40 are 39 down to 15.
  auto by_sequence = page({.session_id = "s1", .before_sequence_num = 40, .limit = 25, .before_timeline = cursor});
  EXPECT_EQ(by_sequence.newest_sequence_num, 39) << "the timeline cursor plays no part in sequence order";
  auto by_time = page(
      {.session_id = "s1", .before_sequence_num = 40, .limit = 25, .timeline_order = true, .before_timeline = cursor});
  // Strictly before m50 in time: m51 (created one earlier) onwards; the cursor's own message is excluded.
  EXPECT_EQ(by_time.newest_sequence_num, 51);
  // Twenty-five messages from m51 onwards end at m75, and m76 to m300 are still older. The bound
  // of 40 has no effect in this order; if it had, m51 could not appear.
  EXPECT_EQ(by_time.oldest_sequence_num, 75);
  EXPECT_TRUE(by_time.has_older);
}

TEST_F(MessagePageTest, UnknownSessionGivesAnEmptyPage) {
  // An unknown session is not an error. The sequence numbers are absent, not zero, because there
  // is no message to take them from.
  auto p = page({.session_id = "nobody"});
  EXPECT_TRUE(p.messages.empty());
  EXPECT_FALSE(p.oldest_sequence_num);
  EXPECT_FALSE(p.newest_sequence_num);
  EXPECT_FALSE(p.has_older);
}

TEST_F(MessagePageTest, ReadReceiptsDescribeOnlyTheLocalUsersCloudGroupMessages) {
  session("s1", 1);
  // The part between the first and second colon is the message id used for the lookup: this one
  // finds w1 and the extra part is ignored. In the blank row further down that part is empty, so
  // there is nothing to look up.
  message({.id = "mine", .sequence = 1, .transport = "cloud-group", .event_id = "cloud-group:w1:extra"});
  message({.id = "theirs", .sequence = 2, .transport = "cloud-group", .event_id = "cloud-group:w2"});
  message({.id = "unread", .sequence = 3, .transport = "cloud-group", .event_id = "cloud-group:w3"});
  message({.id = "blank", .sequence = 4, .transport = "cloud-group", .event_id = "cloud-group::x"});
  message({.id = "plain", .sequence = 5, .content_json = "[1]"});
  // A member counts as a reader when active, not the sender, and with a read cursor at or past the
  // message. For w1 at sequence 5 that leaves zoe and bob, both at 5; acct_me is the sender, left
  // is no longer active and nocursor has no cursor. For w3 at sequence 7 nobody has read far
  // enough, so it is merely delivered.
  conn_.exec(R"sql(
    INSERT INTO chat_sync_conversations VALUES ('acct_me', 'c1', NULL, 1, '{"preferences":{"account_id":"acct_me"},
      "members":[{"account_id":"acct_me","membership_state":"active","last_read_sequence":99},
                 {"account_id":"zoe","membership_state":"active","last_read_sequence":5},
                 {"account_id":"bob","membership_state":"active","last_read_sequence":5},
                 {"account_id":"left","membership_state":"left","last_read_sequence":99},
                 {"account_id":"nocursor","membership_state":"active"}]}', 1);
    INSERT INTO chat_sync_messages (account_id, message_id, conversation_id, conversation_sequence, version,
      snapshot_json, updated_at_ms) VALUES
      ('acct_me', 'w1', 'c1', 5, 3, '{"version":3,"edited_at":"2025-01-01","sender_account_id":"acct_me"}', 1),
      ('acct_me', 'w2', 'c1', 6, 1, '{"version":1.5,"sender_account_id":"bob"}', 1),
      ('acct_me', 'w3', 'c1', 7, 1, '{"version":2,"sender_account_id":"acct_me"}', 1);
  )sql");
  auto p = page({.session_id = "s1"});
  ASSERT_EQ(p.messages.size(), 5u);
  // Readers come back sorted by account id, bob before zoe, although the snapshot lists zoe first.
  // The stored members carry no read time, so readAt is null.
  EXPECT_EQ(*p.messages[0].content, json::parse(R"({"cloudMessageVersion":3,"editedAt":"2025-01-01",
    "deliveryState":"read","readReceiptSummary":{"count":2,"participants":[
      {"accountId":"bob","identityId":"human:bob","readAt":null},
      {"accountId":"zoe","identityId":"human:zoe","readAt":null}]}})"));
  // The snapshot's version of 1.5 is not an integer, so cloudMessageVersion is left out
  // altogether.
  EXPECT_EQ(*p.messages[1].content, json::parse(R"({"editedAt":null})")) << "another sender: no receipts";
  // Version 2 comes from the snapshot; the table's own version column holds 1 for this message.
  EXPECT_EQ(*p.messages[2].content, json::parse(R"({"cloudMessageVersion":2,"editedAt":null,"deliveryState":"delivered",
              "readReceiptSummary":null})"));
  EXPECT_EQ(*p.messages[3].content, json::object()) << "not looked up, but null content becomes an object";
  EXPECT_EQ(*p.messages[4].content, json::parse("[1]"));
}

TEST_F(MessagePageTest, PageWithoutCandidatesIsUntouchedAndCorruptSnapshotFailsThePage) {
  session("s1", 1);
  message({.id = "a", .sequence = 1});
  auto p = page({.session_id = "s1"});
  // A message without a cloud transport keeps its absent content, unlike the blank cloud reference
  // in the test above, whose content turns into an empty object.
  EXPECT_FALSE(p.messages[0].content);
  message({.id = "b", .sequence = 2, .transport = "cloud-group", .event_id = "cloud-group:w"});
  conn_.exec(R"sql(
    INSERT INTO chat_sync_conversations VALUES ('a', 'c', NULL, 1, '{}', 1);
    INSERT INTO chat_sync_messages (account_id, message_id, conversation_id, conversation_sequence, version,
      snapshot_json, updated_at_ms) VALUES ('a', 'w', 'c', 1, 1, '{broken', 1);
  )sql");
  // Calls the read model directly because page() would record the expected error as a test
  // failure. Message a is still readable, but one broken snapshot fails the page as a whole.
  auto r = message_page_in_db(conn_, {.session_id = "s1"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::catalog::message_page

/*
 * Checks how single database rows become catalog records, by running queries through query_all
 * with a row reader. A bad value is handled in one of two ways: JSON columns that cannot be used
 * become absent, while a wrong type in a strict column fails the whole list. Some queries alter a
 * column or select bare literals to produce values that the tables would not hold.
 */
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::commands::catalog::rows {
namespace {

using session::sqlite::Connection;
using testing_support::StoreTest;

class RowsTest : public StoreTest {
 protected:
  void SetUp() override {
    // The three participants cover the cases of a read cursor: m1 lies in their own session, m2
    // exists but belongs to s2, and the last names no stored message. The content of m1 is broken
    // JSON, that of m2 is valid with its keys out of order.
    conn_.exec(R"sql(
      INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, content_text,
        content_json, status, sequence_num, created_at_ms, updated_at_ms)
      VALUES ('m1', 's1', 'h', 'user', 'text', 'hi', '{broken', 'sent', 4, 10, 11),
             ('m2', 's2', 'h', 'user', 'text', 'yo', '{"b":1,"a":2}', 'sent', 9, 10, 11);
      INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms, last_read_message_id)
      VALUES ('s1', 'h', 'self', 'active', 1, 'm1'), ('s1', 'other', 'person', 'active', 2, 'm2'),
             ('s1', 'gone', 'person', 'active', 3, 'deleted');
    )sql");
  }

  // Ordering by added_at_ms fixes the positions that the tests index: h, then other, then gone.
  std::string participants_sql() const {
    return "SELECT " + std::string(kParticipantColumns) + " FROM session_participants p ORDER BY p.added_at_ms";
  }
  // Puts m1 of session s1 before m2 of session s2.
  std::string messages_sql() const {
    return "SELECT " + std::string(kMessageColumns) + " FROM session_messages ORDER BY session_id, sequence_num";
  }

  Connection conn_ = open();
};

TEST_F(RowsTest, ReadCursorSequenceOnlyWithinTheSessionAndJsonNeverFails) {
  auto participants = query_all(conn_, participants_sql(), canonical_participant_from_row);
  ASSERT_TRUE(participants.ok()) << participants.error();
  ASSERT_EQ(participants->size(), 3u);
  // This is the sequence_num of m1. For the next participant a lookup by message id alone would
  // find 9, the number of m2 in s2, which means nothing within s1.
  EXPECT_EQ((*participants)[0].last_read_sequence_num, 4);
  EXPECT_EQ((*participants)[1].last_read_message_id, "m2");
  EXPECT_EQ((*participants)[1].last_read_sequence_num, std::nullopt) << "m2 belongs to another session";
  EXPECT_EQ((*participants)[2].last_read_sequence_num, std::nullopt);
  EXPECT_EQ(to_json((*participants)[1])["lastReadSequenceNum"], nullptr);

  auto messages = query_all(conn_, messages_sql(), canonical_message_from_row);
  ASSERT_TRUE(messages.ok()) << messages.error();
  // Broken content is dropped without losing the row: its text is still read.
  EXPECT_FALSE((*messages)[0].content.has_value());
  EXPECT_EQ((*messages)[0].content_text, "hi");
  // Stored with b first, but the parsed object writes its keys in sorted order.
  EXPECT_EQ(to_json_text((*messages)[1]).find(R"("content":{"a":2,"b":1})") != std::string::npos, true);
}

TEST_F(RowsTest, ANullOrRealInAStrictColumnFailsTheWholeList) {
  // The table refuses a NULL; a hand-written query can still hand one over.
  std::string columns(kMessageColumns);
  // The length 13 covers "content_text" and its comma, so the replacement keeps the column at the
  // same position. Only m2 yields NULL; m1 stays readable, and the list must fail all the same.
  columns.replace(columns.find("content_text,"), 13, "CASE WHEN id = 'm2' THEN NULL ELSE content_text END,");
  auto messages = query_all(conn_, "SELECT " + columns + " FROM session_messages ORDER BY sequence_num",
                            canonical_message_from_row);
  ASSERT_FALSE(messages.ok());
  EXPECT_NE(messages.error().find("content_text"), std::string::npos) << messages.error();

  // SQLite keeps 2.5 as a REAL even in an integer column, because converting it would lose the
  // fraction. One such row is enough to fail the list, and the error names the type found.
  conn_.exec("UPDATE session_participants SET added_at_ms = 2.5 WHERE identity_id = 'gone'");
  auto participants = query_all(conn_, participants_sql(), canonical_participant_from_row);
  ASSERT_FALSE(participants.ok());
  EXPECT_NE(participants.error().find("REAL"), std::string::npos) << participants.error();

  // The summary is written as a blob. Its storage class alone makes the value absent; unlike the
  // strict columns above, it does not fail the row.
  conn_.exec(
      "INSERT INTO context_snapshots (id, profile_id, session_id, agent_identity_id, provider, model, prompt_hash, "
      "participant_hash, message_range_hash, summary_json, created_at_ms) VALUES "
      "('c1', 'p', 's1', 'a', 'pr', 'mo', 'ph', 'pa', 'mr', X'7B7D', 5)");
  auto snapshots = query_all(conn_, "SELECT " + std::string(kContextSnapshotColumns) + " FROM context_snapshots",
                             canonical_context_snapshot_from_row);
  ASSERT_TRUE(snapshots.ok()) << snapshots.error();
  EXPECT_FALSE((*snapshots)[0].summary_json.has_value()) << "a JSON column of another type is absent";

  // A statement that SQLite cannot prepare also comes back as a failed result, with no exception
  // for the caller to catch.
  EXPECT_FALSE(query_all(conn_, "SELECT nothing FROM nowhere", canonical_presence_from_row).ok());
}

TEST_F(RowsTest, SummaryWithAndWithoutALatestMessage) {
  // Each half of the union supplies eighteen values, which the reader takes by position. The first
  // row has NULL for all the message values, so it has no latest message; the second gives an id
  // and leaves most of the rest NULL.
  auto summaries = query_all(conn_,
                             "SELECT 's0', 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                             "NULL, NULL, NULL, 2 UNION ALL SELECT 's1', 1, 'm1', 'h', NULL, 'text', NULL, "
                             "'{\"a\":1}', NULL, NULL, NULL, 3, NULL, NULL, NULL, NULL, NULL, 0",
                             canonical_session_summary_from_row);
  ASSERT_TRUE(summaries.ok()) << summaries.error();
  EXPECT_EQ(to_json_text((*summaries)[0]),
            R"({"sessionId":"s0","messageCount":0,"latestMessage":null,"contextSnapshotCount":2})");
  const auto& latest = *(*summaries)[1].latest_message;
  // The message values hold no session id of their own; s1 comes from the first column of the
  // summary.
  EXPECT_EQ(latest.session_id, "s1");
  // In a summary, missing text becomes an empty string and a missing time becomes 0, where the
  // plain message reader above refuses a NULL in content_text.
  EXPECT_EQ(latest.sender_role, "");
  EXPECT_EQ(latest.status, "");
  EXPECT_EQ(latest.sequence_num, 3);
  EXPECT_EQ(latest.created_at_ms, 0);
  EXPECT_EQ(*latest.content, nlohmann::json::parse(R"({"a":1})"));
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::catalog::rows

/*
 * Checks that listing a session's participants keeps to that session, includes those who left, and
 * gives a fixed order. Rows go in by SQL and are read back through select_session_participants on
 * the same connection.
 */
#include "tamsu/desktop/canonical_sessions/commands/groups.hpp"

#include <gtest/gtest.h>

#include "canonical_sessions/store_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::commands::groups {
namespace {

class SessionParticipantsTest : public testing_support::StoreTest {
 protected:
  session::sqlite::Connection conn_ = open();
};

TEST_F(SessionParticipantsTest, ListsEveryStateWithTheReadPositionOfItsOwnSession) {
  conn_.exec(R"sql(
    INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, status,
      sequence_num, created_at_ms, updated_at_ms) VALUES ('m1', 'g1', 'human:a', 'user', 'text', 'sent', 7, 1, 1),
      ('other', 'g2', 'human:a', 'user', 'text', 'sent', 9, 1, 1);
    INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms, last_read_message_id,
      metadata_json) VALUES
      ('g1', 'human:b', 'person', 'left', 2, 'other', NULL),
      ('g1', 'human:a', 'admin', 'active', 2, 'm1', '{"x":1}'),
      ('g1', 'human:c', 'person', 'active', 1, NULL, 'broken'),
      ('g2', 'human:a', 'person', 'active', 1, NULL, NULL);
  )sql");
  // Expected order: human:c was added at 1 and leads; a and b share time 2, and a precedes b
  // although it was inserted later.
  auto list = select_session_participants(conn_, "g1");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].identity_id, "human:c");
  // Metadata that does not parse as JSON reads as absent and does not fail the list.
  EXPECT_FALSE((*list)[0].metadata);
  EXPECT_EQ((*list)[1].identity_id, "human:a");
  EXPECT_EQ((*list)[1].last_read_sequence_num, 7);
  EXPECT_EQ((*list)[2].state, "left");
  // The stored message id is still returned; only its sequence number stays empty.
  EXPECT_EQ((*list)[2].last_read_message_id, "other");
  EXPECT_FALSE((*list)[2].last_read_sequence_num) << "the read message belongs to another session";
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::groups

/*
 * Checks how an agent reply that is already stored is recognised by its text, session, transport
 * and time, and how a message is found by its id. The text comparison is tested alone first, then
 * through queries on a store.
 */
#include "tamsu/desktop/canonical_sessions/message_lookup.hpp"

#include <gtest/gtest.h>

#include "canonical_sessions/store_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::message_lookup {
namespace {

class MessageLookupTest : public testing_support::StoreTest {
 protected:
  session::sqlite::Connection conn_ = open();
};

TEST(MessageLookup, SimilarTextsIgnoreEveryKindOfWhiteSpace) {
  EXPECT_TRUE(similar_agent_message_text("one  two\nthree", " one two three "));
  // White space is removed, not collapsed, so word boundaries do not count, while letter case and
  // punctuation do.
  EXPECT_TRUE(similar_agent_message_text("a b c", "abc"));
  EXPECT_TRUE(similar_agent_message_text("a\u00a0b\u2003c", "abc")) << "Unicode spaces count too";
  EXPECT_FALSE(similar_agent_message_text("Hello", "hello"));
  EXPECT_FALSE(similar_agent_message_text("a.b", "ab"));
  // Empty text matches nothing, not even itself; otherwise messages without words would pass for
  // copies of each other.
  EXPECT_FALSE(similar_agent_message_text("", ""));
  EXPECT_FALSE(similar_agent_message_text("  ", "x"));
}

TEST_F(MessageLookupTest, ASimilarAgentReplyIsFoundWithinItsWindowOnly) {
  conn_.exec(R"sql(
    INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, content_text,
      status, sequence_num, created_at_ms, updated_at_ms, source_transport)
    VALUES ('a1', 's1', 'agent:a', 'external-agent', 'agent-turn', 'The  answer', 'sent', 1, 100000, 1, 'relay'),
           ('a2', 's1', 'agent:a', 'delegate', 'agent-turn', 'Other words', 'sent', 2, 100000, 1, 'relay');
  )sql");
  // The limit is inclusive: 130000 - 30000 is exactly the row's time of 100000. At 131000 the
  // window starts at 101000 and the row is too old.
  EXPECT_TRUE(*similar_agent_message_exists(conn_, "s1", "The answer", "relay", 130000, 30000));
  EXPECT_FALSE(*similar_agent_message_exists(conn_, "s1", "The answer", "relay", 131000, 30000));
  EXPECT_FALSE(*similar_agent_message_exists(conn_, "s1", "The answer", "other", 100000, 30000));
  EXPECT_FALSE(*similar_agent_message_exists(conn_, "s1", "Other words", "relay", 100000, 30000))
      << "a delegate's message is no agent reply here";
  EXPECT_TRUE(*canonical_message_exists(conn_, "s1", "a1"));
  // The id alone is not enough; the session must match too.
  EXPECT_FALSE(*canonical_message_exists(conn_, "s2", "a1"));
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::message_lookup

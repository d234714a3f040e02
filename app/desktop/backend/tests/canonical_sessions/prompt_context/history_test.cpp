/*
 * Checks the text lines that describe recent messages in a prompt. Two helpers are tested alone:
 * one flattens and shortens a text, the other turns a quote or forward in the content JSON into a
 * phrase. The last test runs them together over stored messages, where a line is made of sender,
 * role, text and, in brackets, that phrase.
 */
#include "tamsu/desktop/canonical_sessions/prompt_context/history.hpp"

#include <gtest/gtest.h>

#include "canonical_sessions/agent_store_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::prompt_context::history {
namespace {

using testing_support::AgentStoreTest;

TEST(ContextLines, TruncationFlattensAndCutsByCharacters) {
  // The carriage return and the line feed each become a space, and the two are not merged.
  EXPECT_EQ(truncate_context_line("  a\r\nb  ", 700), "a  b");
  const std::string long_text(701, 'x');
  // The limit counts the ellipsis: 701 characters cut to 700 are 699 plus "…".
  EXPECT_EQ(truncate_context_line(long_text, 700), std::string(699, 'x') + "…");
  // Counts characters, not bytes: three two-byte letters with limit 2 keep one letter and the
  // ellipsis.
  EXPECT_EQ(truncate_context_line("ééé", 2), "é…");
  EXPECT_EQ(truncate_context_line("abc", 0), "");
  EXPECT_EQ(truncate_context_line("", 0), "");
}

TEST(ContextLines, QuotesAndForwardsDescribeTheirSource) {
  struct Case {
    const char* content;
    std::optional<std::string> parent;
    std::optional<std::string> expected;
  };
  // The source id falls back to the trimmed parent id and then to "unknown", a blank label to
  // "unknown sender", and a blank preview drops the colon as well. The kind is trimmed but
  // case-sensitive, so "Quote" gives nothing, as do a missing source and text that is not JSON.
  const Case cases[] = {
      {R"({"messageAction":{"kind":"quote","source":{"sourceMessageId":"m1","senderLabel":"Ann","textPreview":" hi\nyou "}}})",
       std::nullopt, "quotes message m1 from Ann: hi you"},
      {R"({"messageAction":{"kind":"quote","source":{}}})", " p1 ", "quotes message p1 from unknown sender"},
      {R"({"messageAction":{"kind":"quote","source":{"senderLabel":" "}}})", std::nullopt,
       "quotes message unknown from unknown sender"},
      {R"({"messageAction":{"kind":" forward ","source":{"sourceMessageId":"m","senderLabel":"Bo","textPreview":"  "}}})",
       std::nullopt, "forwarded from message m by Bo"},
      {R"({"messageAction":{"kind":"Quote","source":{}}})", std::nullopt, std::nullopt},
      {R"({"messageAction":{"kind":"quote"}})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(message_action_context(std::string(c.content), c.parent), c.expected);
  }
  EXPECT_EQ(message_action_context(std::nullopt, "p"), std::nullopt);
  // Previews are cut at 180 characters: 200 become 179 and the ellipsis.
  const std::string long_preview =
      R"({"messageAction":{"kind":"quote","source":{"sourceMessageId":"m","senderLabel":"A","textPreview":")" +
      std::string(200, 'y') + R"("}}})";
  EXPECT_EQ(message_action_context(long_preview, std::nullopt),
            "quotes message m from A: " + std::string(179, 'y') + "…");
}

class RecentLinesTest : public AgentStoreTest {};

TEST_F(RecentLinesTest, TheNewestMessagesWithTextOldestFirst) {
  add_identity({.id = "human:me", .kind = "human", .display_name = "Me"});
  for (int i = 1; i <= 20; ++i) {
    add_message({.id = "m" + std::to_string(i), .sequence_num = i, .content_text = "text " + std::to_string(i)});
  }
  // Blank texts do not count; a vanished sender shows its role.
  add_message({.id = "blank", .sequence_num = 21, .content_text = "   "});
  // No identity row exists for agent:gone, so the role stands in for the name and appears twice.
  add_message({.id = "gone",
               .sequence_num = 22,
               .sender_identity_id = "agent:gone",
               .sender_role = "owned-agent",
               .content_text = "bye\nnow",
               .content_json = R"({"messageAction":{"kind":"forward","source":{"sourceMessageId":"m1"}}})"});
  auto lines = recent_session_message_lines(conn_, "s1", 8);
  ASSERT_TRUE(lines.ok()) << lines.error();
  std::vector<std::string> expected;
  // Of the eight lines one is "gone", which leaves seven, m14 to m20. The blank message is newer
  // than these but takes no place.
  for (int i = 14; i <= 20; ++i) expected.push_back("Me (user): text " + std::to_string(i));
  expected.push_back("owned-agent (owned-agent): bye now [forwarded from message m1 by unknown sender]");
  EXPECT_EQ(*lines, expected);
  EXPECT_EQ(recent_session_message_lines(conn_, "other", 8)->size(), 0u);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::prompt_context::history

/*
 * Pins the token estimates for single messages and for whole histories. Text counts as one token
 * per four bytes, rounded up for each piece, and an image as a flat 1200. For a history, the usage
 * recorded on an assistant message covers everything up to that message, and just the messages
 * after it are estimated.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "entry_builders.hpp"
#include "tamsu/session/tokens.hpp"

namespace tamsu::session {
namespace {

using namespace testing;

TEST(EstimateTokensMessage, ByRole) {
  EXPECT_EQ(estimate_tokens_message(types::UserMessage{{text_block("")}, 0}), 0u);
  // Five bytes round up to 2 tokens, plus 1200 for the image.
  EXPECT_EQ(estimate_tokens_message(types::UserMessage{{text_block("12345"), image_block()}, 0}), 1202u);
  EXPECT_EQ(estimate_tokens_message(tool_result_msg({image_block(), image_block()})), 2400u);
  // Name "read" (1) + compact arguments {"path":"a"} (12 bytes: 3).
  EXPECT_EQ(estimate_tokens_message(tool_call_msg("read", {{"path", "a"}})), 4u);
  types::AssistantMessage a;
  a.content = {types::AssistantContent::Text{"12345"}, types::AssistantContent::Thinking{"123"}};
  EXPECT_EQ(estimate_tokens_message(a), 3u);
  types::BashExecutionMessage bash;
  bash.command = "ls";
  bash.output = "12345";
  // Command and output are rounded separately: 1 + 2 = 3, where the 7 bytes together would give 2.
  EXPECT_EQ(estimate_tokens_message(bash), 3u);
  EXPECT_EQ(estimate_tokens_message(types::CompactionSummaryMessage{"123456789", 0, 0}), 3u);
  EXPECT_EQ(estimate_tokens_message(types::BranchSummaryMessage{"1234", "x", 0}), 1u);
}

TEST(EstimateContextTokens, AnchorsOnTheLatestUsableUsage) {
  EXPECT_EQ(estimate_context_tokens(std::span<const types::AgentMessage>{}), ContextTokenEstimate{});

  std::vector<types::AgentMessage> messages = {
      user_msg("1234"),     assistant_msg("x", 300),
      user_msg("12345678"), assistant_msg("y", 900, types::StopReason::Aborted),
      user_msg("1234"),
  };
  auto e = estimate_context_tokens(messages);
  EXPECT_TRUE(e.from_usage);
  // The aborted reply is later but its 900 isn't used. It counts as trailing text instead, 1 token
  // for "y".
  EXPECT_EQ(e.anchor, 1u);
  EXPECT_EQ(e.usage_tokens, 300u);
  EXPECT_EQ(e.trailing_tokens, 2u + 1u + 1u);
  EXPECT_EQ(e.total_tokens, 304u);

  // Total tokens 0: the sum of the four counts is used.
  types::AssistantMessage counted = std::get<types::AssistantMessage>(assistant_msg("z").value);
  counted.usage.input = 30;
  counted.usage.output = 5;
  e = estimate_context_tokens(std::vector<types::AgentMessage>{user_msg("1234"), counted});
  EXPECT_EQ(e.usage_tokens, 35u);
  EXPECT_EQ(e.total_tokens, 35u);
}

TEST(EstimateContextTokens, NeverAnchorsBeforeTheLatestSummary) {
  std::vector<types::AgentMessage> messages = {
      assistant_msg("x", 5000),
      types::CompactionSummaryMessage{"12345678", 5000, 0},
      user_msg("1234"),
  };
  auto e = estimate_context_tokens(messages);
  // The 5000 tokens describe the history that the summary has replaced, so using them would
  // overstate the context.
  EXPECT_FALSE(e.from_usage);
  EXPECT_EQ(e.usage_tokens, 0u);
  EXPECT_EQ(e.total_tokens, 3u);  // the summary (2) and the user message (1)
  EXPECT_EQ(e.trailing_tokens, 3u);
}

}  // namespace
}  // namespace tamsu::session

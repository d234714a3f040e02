/*
 * Pins the pure decisions behind a turn's requests: when to compact, how many times and how long
 * to wait before resending, and what goes into the request body. The expectations sit on the edges
 * of integer arithmetic, so an off-by-one or a wrapped product shows up. No server or session
 * takes part; each test fills a config struct by hand and calls the function directly.
 */
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamsu/runtime/turn_runner/auto_compaction.hpp"
#include "tamsu/runtime/turn_runner/request.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(CompactionThreshold, RoundsUpExactlyWithoutOverflow) {
  // An unknown window gets what a window of 128000 would give: 128000 * 90 / 100 = 115200.
  // Elsewhere fractions round up, so 101 gives 90.9 and then 91, and 1 gives 0.9 and then 1.
  EXPECT_EQ(compaction_threshold(0), 115200u);  // unknown window
  EXPECT_EQ(compaction_threshold(200000), 180000u);
  EXPECT_EQ(compaction_threshold(101), 91u);
  EXPECT_EQ(compaction_threshold(1), 1u);
  // 90 % of the largest window, formed without the product overflowing.
  EXPECT_EQ(compaction_threshold(kU64Max), kU64Max / 100 * 90 + (kU64Max % 100) * 90 / 100 + 1);
}

TEST(CompactionDue, ThresholdOrReserveDecides) {
  core::settings::CompactionConfig config;  // enabled, reserve 16384
  struct Case {
    std::uint64_t estimate, window, reserve;
    bool due;
  };
  // Two limits apply. The threshold is met at equality, the reserve only when the estimate exceeds
  // window minus reserve. With an unknown window, 128000 - 16384 = 111616 is still fine and 111617
  // is due. At 200000 the reserve limit is 183616, so the threshold of 180000 decides. A reserve
  // larger than the window leaves a limit of 0 instead of wrapping, so an estimate of 1 is due and
  // 0 is not.
  const Case cases[] = {
      {111616, 0, 16384, false},
      {111617, 0, 16384, true},  // the reserve is passed first
      {179999, 200000, 16384, false},
      {180000, 200000, 16384, true},
      {90, 101, 0, false},
      {91, 101, 0, true},
      {1, 1000, 1000, true},
      {1, 1000, 5000, true},
      {0, 1000, 5000, false},
      {kU64Max, kU64Max, 0, true},
  };
  for (const auto& c : cases) {
    config.reserve_tokens = c.reserve;
    EXPECT_EQ(compaction_due(c.estimate, c.window, config), c.due) << c.estimate << " of " << c.window;
  }
  config.enabled = false;
  EXPECT_FALSE(compaction_due(kU64Max, 1000, config));
}

TEST(RetryPolicy, AttemptLimitCountsEveryRequest) {
  core::settings::RetryConfig retry;
  // The setting counts requests in total, not extra ones: 3 means three sends. Zero or a disabled
  // policy still leaves the first send.
  retry.max_retries = 3;
  EXPECT_EQ(attempt_limit(retry), 3u);
  retry.max_retries = 0;
  EXPECT_EQ(attempt_limit(retry), 1u);
  retry.max_retries = 5;
  retry.enabled = false;
  EXPECT_EQ(attempt_limit(retry), 1u);
}

TEST(RetryPolicy, DelaysDoubleSaturateAndCap) {
  core::settings::RetryConfig retry;
  retry.base_delay_ms = 2000;
  // Zero switches the cap off, so the delay doubles from 2000 until it saturates at the largest
  // value rather than wrapping round.
  retry.max_delay_ms = 0;
  EXPECT_EQ(retry_delay_ms(retry, 0), 2000u);
  EXPECT_EQ(retry_delay_ms(retry, 1), 4000u);
  EXPECT_EQ(retry_delay_ms(retry, 2), 8000u);
  EXPECT_EQ(retry_delay_ms(retry, 200), kU64Max);
  retry.max_delay_ms = 5000;
  // The cap applies after doubling: 8000 and 16000 both come down to 5000.
  EXPECT_EQ(retry_delay_ms(retry, 2), 5000u);
  EXPECT_EQ(retry_delay_ms(retry, 3), 5000u);
}

provider::ProviderError http_error(std::uint16_t status, std::optional<std::uint64_t> retry_after) {
  provider::ProviderHttpError e;
  e.provider = "openai";
  e.status = status;
  e.message = "busy";
  e.retry_after_ms = retry_after;
  return provider::ProviderError(e);
}

TEST(RetryPolicy, WhichFailuresAreSentAgain) {
  core::settings::RetryConfig retry;  // 3 attempts, max delay 60000
  const auto busy = http_error(503, std::nullopt);
  EXPECT_TRUE(should_retry(retry, busy, false, 0, false));
  EXPECT_TRUE(should_retry(retry, busy, false, 1, false));
  EXPECT_FALSE(should_retry(retry, busy, false, 2, false));  // the third request was the last
  EXPECT_FALSE(should_retry(retry, busy, true, 0, false));   // text already streamed
  EXPECT_FALSE(should_retry(retry, busy, false, 0, true));   // cancelled
  EXPECT_FALSE(should_retry(retry, http_error(400, std::nullopt), false, 0, false));

  // A server delay of 90000 above the limit of 60000 means no retry at all, not a shortened wait.
  const auto slow = http_error(429, 90000);
  EXPECT_FALSE(should_retry(retry, slow, false, 0, false));
  retry.max_delay_ms = 0;
  EXPECT_TRUE(should_retry(retry, slow, false, 0, false));
  EXPECT_EQ(delay_for_retry(retry, slow, 0), 90000u);  // the server's own delay, uncapped
}

TEST(BuildRequest, OffersReachOutOnlyWithAnOutreachCallback) {
  TurnConfig config;
  config.model.id = "m";
  config.model.max_tokens = 8192;
  config.thinking = "high";
  config.tool_registry.definitions = {
      nlohmann::json{{"type", "function"}, {"function", {{"name", "read"}}}},
      nlohmann::json{{"type", "function"}, {"function", {{"name", "reach_out"}}}},
  };
  core::types::UserMessage user;
  user.content.push_back(core::types::ContentBlock::Text{"hi"});
  std::vector<core::types::AgentMessage> messages{core::types::AgentMessage(user)};

  auto request = build_request(config, "sys", messages);
  EXPECT_EQ(request.system_prompt, "sys");
  EXPECT_EQ(request.model, "m");
  EXPECT_EQ(request.max_tokens, 8192u);
  EXPECT_TRUE(request.stream);
  EXPECT_EQ(request.thinking, "high");
  EXPECT_EQ(request.messages.size(), 1u);
  ASSERT_EQ(request.tools.size(), 1u);
  EXPECT_EQ(request.tools[0]["function"]["name"], "read");

  using Callback = std::function<asio::awaitable<tools::ReachOutResponse>(tools::ReachOutRequest)>;
  // The callback itself is empty; a non-null pointer is enough for the tool to be offered.
  config.tool_context.reach_out_runtime = std::make_shared<const Callback>();
  EXPECT_EQ(build_request(config, "sys", messages).tools.size(), 2u);
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner

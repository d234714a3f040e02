/*
 * Runs with_retry against scripted outcomes and checks what it returns, the events it emits and
 * the lines it logs. The run helper hands the loop one scripted value or error per attempt and
 * collects the events, the attempt count and the result in a Run. The RetryLog fixture puts an
 * in-memory sink behind the retry logger so that log text can be compared. Backoff arithmetic and
 * delay formatting are checked as plain calls, while the cancellation tests trip a token before,
 * during and between attempts. Waits are real sleeps, so scripts that depend on the computed
 * backoff use a base of 1 or 2 ms.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "tamsu/provider/retry.hpp"

namespace tamsu::provider {
namespace {

using Clock = std::chrono::steady_clock;
using retry_events::Finished;
using retry_events::Retrying;
using ValueOrError = std::variant<int, ProviderError>;

ProviderError retryable(std::string text = "server overloaded") { return ProviderError::other(text, true); }
ProviderError permanent(std::string text = "bad request") { return ProviderError::other(text, false); }
// Carries a server-chosen wait into the loop through retry_after_ms, which then takes the place of
// the computed backoff.
ProviderError server_delay(std::uint64_t ms) {
  ProviderHttpError e;
  e.provider = "p";
  e.operation = "o";
  e.status = 429;
  e.url = "http://127.0.0.1/";
  e.message = "slow down";
  e.retry_after_ms = ms;
  return ProviderError(e);
}

// The recorded side of one loop run.
struct Run {
  std::vector<ProviderRetryEvent> events;
  int attempts = 0;
  // Starts as the int alternative (index 0), so a test that expects index 1 proves an error was
  // stored.
  ValueOrError result = 0;
};

// Settings are given as attempts, base delay in ms and maximum delay in ms, where a maximum of 0
// means no limit. The script must not be empty, because front() on an empty deque is undefined.
Run run(RetrySettings settings, std::vector<ValueOrError> script, core::CancellationToken cancel = {},
        std::function<void(int)> during_attempt = {}) {
  Run r;
  std::mutex m;
  RetryCallback cb = [&](ProviderRetryEvent e) {
    std::lock_guard lock(m);
    r.events.push_back(std::move(e));
  };
  std::deque<ValueOrError> queue(script.begin(), script.end());
  r.result = with_retry(settings, cancel, cb, [&]() -> ValueOrError {
    // Counted before the hook runs, so during_attempt sees 1 on the first attempt.
    ++r.attempts;
    if (during_attempt) during_attempt(r.attempts);
    ValueOrError next = queue.front();
    // The last entry stays in the queue and repeats, so a loop that makes too many attempts shows
    // up in the count instead of draining the script.
    if (queue.size() > 1) queue.pop_front();
    return next;
  });
  return r;
}

// The logger name must equal the one the retry code looks up, or nothing reaches the sink. SetUp
// drops that name first because spdlog throws when a name is registered twice.
class RetryLog : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    spdlog::drop("tamsu_provider::retry");
    auto logger = std::make_shared<spdlog::logger>("tamsu_provider::retry", sink_);
    // Only the message is kept, so comparisons don't depend on time or level; lines() strips the
    // line ending the formatter still adds.
    logger->set_pattern("%v");
    spdlog::register_logger(logger);
  }
  void TearDown() override { spdlog::drop("tamsu_provider::retry"); }
  std::vector<std::string> lines() {
    auto out = sink_->last_formatted();
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(RetryLog, ZeroAttemptsMeansOne) {
  auto r = run({0, 1, 0}, {retryable()});
  EXPECT_EQ(r.attempts, 1);
  ASSERT_EQ(r.result.index(), 1u);
  ASSERT_EQ(r.events.size(), 1u);
  // A retryable error that uses up its attempts is reported by a Finished event even though no
  // retry took place.
  EXPECT_EQ(std::get<Finished>(r.events[0]), (Finished{"server overloaded", 1, false}));

  // A permanent error on the first attempt goes back to the caller silently, with no event and no
  // log line.
  auto p = run({0, 1, 0}, {permanent()});
  EXPECT_EQ(p.attempts, 1);
  EXPECT_TRUE(p.events.empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(RetryLog, SuccessAfterRetries) {
  auto first = run({3, 1, 0}, {7});
  EXPECT_EQ(std::get<int>(first.result), 7);
  EXPECT_TRUE(first.events.empty());

  // With a base of 2 ms the waits are 2 and then 4. Retrying holds the error text, the wait, the
  // number of the attempt that failed and the attempt limit.
  auto third = run({3, 2, 0}, {retryable(), retryable(), 42});
  EXPECT_EQ(std::get<int>(third.result), 42);
  ASSERT_EQ(third.events.size(), 3u);
  EXPECT_EQ(std::get<Retrying>(third.events[0]), (Retrying{"server overloaded", 2, 1, 3}));
  EXPECT_EQ(std::get<Retrying>(third.events[1]), (Retrying{"server overloaded", 4, 2, 3}));
  EXPECT_EQ(std::get<Finished>(third.events[2]), (Finished{std::nullopt, 3, true}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Provider request failed (attempt 1), retrying in 2ms",
                                               "Provider request failed (attempt 2), retrying in 4ms"}));
}

TEST_F(RetryLog, ExhaustedAttemptsReturnTheLastError) {
  auto r = run({3, 1, 0}, {retryable("first"), retryable("second"), retryable("third")});
  EXPECT_EQ(r.attempts, 3);
  EXPECT_EQ(std::get<ProviderError>(r.result).display(), "third");
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(std::get<Finished>(r.events[2]), (Finished{"third", 3, false}));
}

// Unlike a permanent error on the first attempt, one that follows a Retrying event must be closed
// by a Finished event, although three of the five attempts are unused.
TEST_F(RetryLog, NonRetryableAfterARetry) {
  auto r = run({5, 1, 0}, {retryable(), permanent("nope")});
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(std::get<ProviderError>(r.result).display(), "nope");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(std::get<Finished>(r.events[1]), (Finished{"nope", 2, false}));
}

TEST_F(RetryLog, ServerDelayIsUsedUnlessAboveTheMaximum) {
  auto start = Clock::now();
  // The base delay is a full minute, so finishing between 40 ms and 2 s shows that the server's 40
  // ms was used instead.
  auto r = run({3, 60000, 60000}, {server_delay(40), 1});
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(std::get<int>(r.result), 1);
  EXPECT_EQ(std::get<Retrying>(r.events[0]).delay_ms, 40u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(40));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));

  auto unlimited = run({3, 60000, 0}, {server_delay(30), 1});
  EXPECT_EQ(std::get<Retrying>(unlimited.events[0]).delay_ms, 30u);

  // A server delay above the maximum is not shortened to fit: the loop gives up after one attempt
  // and returns the error.
  auto too_long = run({3, 1, 60000}, {server_delay(120000), 1});
  EXPECT_EQ(too_long.attempts, 1);
  ASSERT_EQ(too_long.result.index(), 1u);
  ASSERT_EQ(too_long.events.size(), 1u);
  EXPECT_FALSE(std::get<Finished>(too_long.events[0]).succeeded);
  EXPECT_EQ(lines().back(), "Provider requested 120s retry delay, above configured maximum 60s");

  // Seconds are rounded up in the message: 60001 ms reads as 61s, so it never claims that 60s is
  // above 60s.
  run({3, 1, 60000}, {server_delay(60001), 1});
  EXPECT_EQ(lines().back(), "Provider requested 61s retry delay, above configured maximum 60s");
}

TEST(Backoff, DoublesSaturatesAndStaysWithinTheMaximum) {
  std::vector<std::uint64_t> unlimited, capped;
  // Each delay is the base times 2^i, then limited: index 5 gives 2000 * 32 = 64000, which the
  // 60000 maximum cuts to 60000.
  for (std::uint32_t i = 0; i < 7; ++i) {
    unlimited.push_back(backoff_delay_ms({8, 2000, 0}, i));
    capped.push_back(backoff_delay_ms({8, 2000, 60000}, i));
  }
  EXPECT_EQ(unlimited, (std::vector<std::uint64_t>{2000, 4000, 8000, 16000, 32000, 64000, 128000}));
  EXPECT_EQ(capped, (std::vector<std::uint64_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  // 2000 * 2^63 does not fit in 64 bits and must saturate, not wrap to a short wait. The next
  // index is far beyond the width of a 64-bit shift.
  EXPECT_EQ(backoff_delay_ms({8, 2000, 0}, 63), UINT64_MAX);
  EXPECT_EQ(backoff_delay_ms({8, 2000, 0}, 4000000000u), UINT64_MAX);
  EXPECT_EQ(backoff_delay_ms({8, 0, 0}, 10), 0u);
  EXPECT_EQ(format_delay(500), "500ms");
  EXPECT_EQ(format_delay(2000), "2s");
  EXPECT_EQ(format_delay(1500), "1.5s");
  EXPECT_EQ(format_delay(2050), "2.05s");
}

// Attempt 1 fails and waits 1 ms; attempt 2 starts the canceller and returns a 30 s server delay,
// accepted because the maximum is 0. The cancel about 50 ms later must end that wait early, hence
// the 1 s bound.
TEST(RetryCancellation, DuringTheWait) {
  core::CancellationToken token;
  auto start = Clock::now();
  std::thread canceller;
  auto r = run({5, 1, 0}, {retryable(), server_delay(30000), 1}, token, [&](int attempt) {
    if (attempt == 2)
      canceller = std::thread([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        token.cancel();
      });
  });
  // Relies on attempt 2 having run, since joining a thread that was never started throws.
  canceller.join();
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.attempts, 2);
  EXPECT_TRUE(std::get<ProviderError>(r.result).is_cancelled());
  EXPECT_EQ(std::get<Finished>(r.events.back()), (Finished{"Retry cancelled", 2, false}));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
}

TEST(RetryCancellation, DuringOrBeforeAnAttempt) {
  core::CancellationToken token;
  // The token is cancelled inside attempt 2, whose scripted outcome is the value 1; cancellation
  // wins and that value is discarded.
  auto r = run({5, 1, 0}, {retryable(), 1}, token, [&](int attempt) {
    if (attempt == 2) token.cancel();
  });
  EXPECT_EQ(r.attempts, 2);
  EXPECT_TRUE(std::get<ProviderError>(r.result).is_cancelled());
  EXPECT_EQ(std::get<Finished>(r.events.back()), (Finished{"Request cancelled", 2, false}));

  core::CancellationToken already;
  already.cancel();
  // With a token cancelled beforehand the operation is never called, yet the Finished event still
  // carries attempt number 1.
  auto none = run({5, 1, 0}, {1}, already);
  EXPECT_EQ(none.attempts, 0);
  EXPECT_EQ(std::get<ProviderError>(none.result).display(), "Request cancelled");
  EXPECT_EQ(std::get<Finished>(none.events.back()), (Finished{"Request cancelled", 1, false}));
}

}  // namespace
}  // namespace tamsu::provider

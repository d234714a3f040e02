/*
 * Runs StreamTask against a fake HTTP server, or against small providers defined here, and checks
 * how its wait ends and which events its intake took. The tests share one order of calls: start,
 * wait, end_intake, then finish, with an abort before finish where the server stalls. The intake
 * runs on another thread and writes to the fixture without a lock, so the tests read the collected
 * texts once finish has returned.
 */
#include "turn_runner/stream_task.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

using namespace std::chrono_literals;

// Holds the server, the provider and the turn's token that start() hands to the task. A test that
// needs another provider replaces the member before calling start().
struct StreamTaskFixture : ::testing::Test {
  testing::FakeHttpServer server;
  provider::ProviderHandle provider = std::make_shared<provider::openai::OpenAiProvider>();
  core::CancellationToken turn;
  // The texts the intake took, and the threads it ran on.
  std::vector<std::string> texts;
  // A set, so its size tells how many different threads ran the intake, however many events there
  // were.
  std::set<std::thread::id> intake_threads;

  // Starts a request to the fake server. The intake's answer comes from `more`, which by default
  // asks for further events.
  StreamTask start(std::function<bool()> more = [] { return true; }) {
    provider::CompletionRequest request;
    request.model = "test-model";
    provider::RequestOptions options;
    options.provider = "openai";
    options.base_url = server.base_url();
    // The intake keeps a pointer to the fixture but its own copy of `more`, so a temporary lambda
    // passed to start() is fine while the fixture has to outlive the stream.
    auto intake = [this, more](provider::StreamEvent& event) {
      intake_threads.insert(std::this_thread::get_id());
      if (auto* t = std::get_if<provider::events::TextDelta>(&event)) texts.push_back(t->text);
      // Asked after the text is stored, so the event at which the intake declines is itself kept.
      return more();
    };
    return StreamTask::start(provider, request, options, turn, intake);
  }
};

template <class T>
bool is(const StreamTask::Outcome& outcome) {
  return std::holds_alternative<T>(outcome);
}

// A complete answer closes the stream without a failure. The string joins both findings, so
// "closed ok" needs the wait to end as Closed and finish to report nothing.
TEST_F(StreamTaskFixture, TakesEventsOnTheStreamsThreadThenCloses) {
  server.enqueue(test::text_answer("hello"));
  auto run = [&]() -> asio::awaitable<std::string> {
    auto task = start();
    const bool closed = is<StreamTask::Closed>(co_await task.wait(std::nullopt));
    task.end_intake();
    auto failure = co_await task.finish();
    co_return (closed ? "closed " : "not closed ") + failure.value_or("ok");
  };
  EXPECT_EQ(testing::run_sync(run()), "closed ok");
  EXPECT_EQ(texts, (std::vector<std::string>{"hello"}));
  // Exactly one thread ran the intake, and the next check shows that it was not the test's own.
  ASSERT_EQ(intake_threads.size(), 1u);
  EXPECT_NE(*intake_threads.begin(), std::this_thread::get_id());
}

TEST_F(StreamTaskFixture, SilenceLimitEndsAStalledStreamAndTheAbortEndsIt) {
  auto stalled = test::sse(test::sse_text("partial"));
  // The server sends the one text and then leaves the answer open, so the stream does not close by
  // itself.
  stalled.ending = testing::Ending::Stall;
  server.enqueue(stalled);
  auto run = [&]() -> asio::awaitable<bool> {
    auto task = start();
    const bool silent = is<StreamTask::Silent>(co_await task.wait(150ms));
    task.end_intake();
    // The stalled answer would not end by itself, so the abort comes before waiting for the stream
    // to finish.
    task.abort();
    co_await task.finish();
    co_return silent;
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::run_sync(run()));
  // The bound covers the 150 ms of silence and the abort together, with ample room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(texts, (std::vector<std::string>{"partial"}));
}

TEST_F(StreamTaskFixture, TheSilenceLimitStartsAgainWithEveryEvent) {
  // Five events 100 ms apart under a 250 ms limit: 500 ms in all, never 250 ms of silence.
  std::vector<testing::BodyPart> parts;
  // The first part goes out at once and the other four after 100 ms each. The texts thus take
  // about 400 ms, longer than the 250 ms limit, while no single gap reaches it. A limit counted
  // from the start would end the wait early.
  for (int i = 0; i < 5; ++i) parts.push_back({test::sse_text(std::to_string(i)), i == 0 ? 0ms : 100ms});
  parts.push_back({test::sse_chunk(nlohmann::json::object(), "stop") + test::sse_done(), 0ms});
  server.enqueue(testing::FakeResponse::event_stream(parts));
  auto run = [&]() -> asio::awaitable<bool> {
    auto task = start();
    const bool closed = is<StreamTask::Closed>(co_await task.wait(250ms));
    task.end_intake();
    co_await task.finish();
    co_return closed;
  };
  EXPECT_TRUE(testing::run_sync(run()));
  EXPECT_EQ(texts, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// The intake declines at the first text. The second is sent 100 ms later and must not show up in
// the collected texts.
TEST_F(StreamTaskFixture, AnIntakeThatWantsNoMoreEndsTheWaitAndTakesNothingLater) {
  std::vector<testing::BodyPart> parts = {{test::sse_text("first"), 0ms}, {test::sse_text("second"), 100ms}};
  parts.push_back({test::sse_chunk(nlohmann::json::object(), "stop") + test::sse_done(), 0ms});
  server.enqueue(testing::FakeResponse::event_stream(parts));
  auto run = [&]() -> asio::awaitable<bool> {
    auto task = start([] { return false; });
    const bool declined = is<StreamTask::Declined>(co_await task.wait(std::nullopt));
    task.end_intake();
    co_await task.finish();
    co_return declined;
  };
  EXPECT_TRUE(testing::run_sync(run()));
  EXPECT_EQ(texts, (std::vector<std::string>{"first"}));
}

// A second thread cancels the turn while the coroutine waits with no silence limit, so nothing but
// the cancellation can end the stalled stream in time.
TEST_F(StreamTaskFixture, CancellingTheTurnWakesTheWaitWithoutALimit) {
  auto stalled = test::sse(test::sse_text("partial"));
  stalled.ending = testing::Ending::Stall;
  server.enqueue(stalled);
  std::thread canceller([&] {
    // Waiting for the request makes sure the cancellation does not come before the stream has
    // begun. The pause after it leaves time for the partial text to arrive.
    server.wait_for_requests(1, 5s);
    std::this_thread::sleep_for(100ms);
    turn.cancel();
  });
  auto run = [&]() -> asio::awaitable<bool> {
    auto task = start();
    // The stream ends with the turn too; whichever comes first wakes the wait.
    const auto outcome = co_await task.wait(std::nullopt);
    task.end_intake();
    task.abort();
    co_await task.finish();
    co_return is<StreamTask::Cancelled>(outcome) || is<StreamTask::Closed>(outcome);
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::run_sync(run()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // The thread uses the fixture and must be joined before its object is destroyed, or the program
  // terminates. The checks above are EXPECT ones, which do not return on failure, so this line is
  // still reached.
  canceller.join();
}

// Sends one text and then leaves the call by an exception, so it gives no stream result.
class ThrowingProvider final : public provider::Provider {
 public:
  std::string_view name() const override { return "openai"; }
  provider::StreamResult stream(provider::CompletionRequest, provider::RequestOptions,
                                provider::EventSender events) const override {
    events.send(provider::events::TextDelta{"before"});
    throw std::logic_error("boom");
  }
};

// The exception must come back from finish as a failure text that includes its message, and the
// text sent before the throw must be kept.
TEST_F(StreamTaskFixture, AnExceptionInTheStreamKeepsItsText) {
  provider = std::make_shared<ThrowingProvider>();
  auto run = [&]() -> asio::awaitable<std::string> {
    auto task = start();
    co_await task.wait(std::nullopt);
    task.end_intake();
    auto failure = co_await task.finish();
    co_return failure.value_or("none");
  };
  EXPECT_EQ(testing::run_sync(run()), "provider stream panicked: boom");
  EXPECT_EQ(texts, (std::vector<std::string>{"before"}));
}

// Keeps a copy of its sender for a thread that sends once the call has returned.
class LingeringProvider final : public provider::Provider {
 public:
  // Joins the late thread, since destroying a joinable std::thread terminates the program.
  ~LingeringProvider() override {
    if (late_.joinable()) late_.join();
  }
  std::string_view name() const override { return "openai"; }
  provider::StreamResult stream(provider::CompletionRequest, provider::RequestOptions,
                                provider::EventSender events) const override {
    events.send(provider::events::TextDelta{"early"});
    // Captures the sender by value: this copy lives on after stream() has returned and is released
    // with the thread's function.
    late_ = std::thread([events] {
      std::this_thread::sleep_for(100ms);
      events.send(provider::events::TextDelta{"late"});
    });
    return std::nullopt;
  }

 private:
  // Mutable because stream() is const and still has to store the thread.
  mutable std::thread late_;
};

// The provider returns at once while its thread sends 100 ms later. If the stream closed at the
// return, "late" would be missing from the texts.
TEST_F(StreamTaskFixture, TheStreamClosesOnlyOnceNoCopyOfItsSenderIsLeft) {
  provider = std::make_shared<LingeringProvider>();
  auto run = [&]() -> asio::awaitable<bool> {
    auto task = start();
    const bool closed = is<StreamTask::Closed>(co_await task.wait(std::nullopt));
    task.end_intake();
    co_await task.finish();
    co_return closed;
  };
  EXPECT_TRUE(testing::run_sync(run()));
  EXPECT_EQ(texts, (std::vector<std::string>{"early", "late"}));
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner

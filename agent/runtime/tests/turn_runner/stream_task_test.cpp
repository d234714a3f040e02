#include "turn_runner/stream_task.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

using namespace std::chrono_literals;

struct StreamTaskFixture : ::testing::Test {
  testing::FakeHttpServer server;
  provider::ProviderHandle provider = std::make_shared<provider::openai::OpenAiProvider>();
  core::CancellationToken turn;

  StreamTask start() {
    provider::CompletionRequest request;
    request.model = "test-model";
    provider::RequestOptions options;
    options.provider = "openai";
    options.base_url = server.base_url();
    return StreamTask::start(provider, request, options, turn);
  }
};

TEST_F(StreamTaskFixture, DeliversEventsAsTheyArriveThenCloses) {
  server.enqueue(test::text_answer("hello"));
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto task = start();
    std::vector<std::string> seen;
    for (;;) {
      auto next = co_await task.next(std::nullopt);
      if (std::holds_alternative<StreamTask::Closed>(next)) break;
      auto& ev = std::get<StreamTask::Event>(next).event;
      if (auto* t = std::get_if<provider::events::TextDelta>(&ev)) seen.push_back(t->text);
    }
    auto failure = co_await task.finish();
    seen.push_back(failure.value_or("ok"));
    co_return seen;
  };
  EXPECT_EQ(testing::run_sync(run()), (std::vector<std::string>{"hello", "ok"}));
}

TEST_F(StreamTaskFixture, SilenceLimitEndsAStalledStreamAndTheAbortEndsIt) {
  auto stalled = test::sse(test::sse_text("partial"));
  stalled.ending = testing::Ending::Stall;
  server.enqueue(stalled);
  auto run = [&]() -> asio::awaitable<int> {
    auto task = start();
    int events = 0;
    for (;;) {
      auto next = co_await task.next(150ms);
      if (std::holds_alternative<StreamTask::Silent>(next)) break;
      EXPECT_TRUE(std::holds_alternative<StreamTask::Event>(next));
      ++events;
    }
    task.abort();
    co_await task.finish();
    co_return events;
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::run_sync(run()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(StreamTaskFixture, CancellingTheTurnWakesTheWaitWithoutALimit) {
  auto stalled = test::sse(test::sse_text("partial"));
  stalled.ending = testing::Ending::Stall;
  server.enqueue(stalled);
  std::thread canceller([&] {
    server.wait_for_requests(1, 5s);
    std::this_thread::sleep_for(100ms);
    turn.cancel();
  });
  auto run = [&]() -> asio::awaitable<bool> {
    auto task = start();
    for (;;) {
      auto next = co_await task.next(std::nullopt);
      // The stream ends with the turn too; whichever comes first wakes the wait.
      if (std::holds_alternative<StreamTask::Cancelled>(next) || std::holds_alternative<StreamTask::Closed>(next)) {
        break;
      }
    }
    task.abort();
    co_await task.finish();
    co_return true;
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::run_sync(run()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  canceller.join();
}

class ThrowingProvider final : public provider::Provider {
 public:
  std::string_view name() const override { return "openai"; }
  provider::StreamResult stream(provider::CompletionRequest, provider::RequestOptions,
                                provider::EventSender events) const override {
    events.send(provider::events::TextDelta{"before"});
    throw std::logic_error("boom");
  }
};

TEST_F(StreamTaskFixture, AnExceptionInTheStreamKeepsItsText) {
  provider = std::make_shared<ThrowingProvider>();
  auto run = [&]() -> asio::awaitable<std::string> {
    auto task = start();
    while (!std::holds_alternative<StreamTask::Closed>(co_await task.next(std::nullopt))) {
    }
    auto failure = co_await task.finish();
    co_return failure.value_or("none");
  };
  EXPECT_EQ(testing::run_sync(run()), "provider stream panicked: boom");
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner

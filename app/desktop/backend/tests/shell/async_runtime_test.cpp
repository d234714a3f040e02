#include "tamsu/desktop/shell/async_runtime.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::shell {
namespace {

using namespace std::chrono_literals;

// The program's exit: a task still waits on the blocking pool when the
// runtime stops. Stopping does not wait for the job, and when the job ends
// afterwards it hands its result to a loop that still exists and resumes nothing.
TEST(AsyncRuntime, StoppingLeavesATaskThatWaitsOnTheBlockingPoolUnresumed) {
  std::latch started(1), release(1), finished(1);
  std::atomic<bool> resumed{false};
  AsyncRuntime runtime(2);
  auto task = [&]() -> asio::awaitable<void> {
    auto job = [&] {
      started.count_down();
      release.wait();
      return 7;
    };
    const int value = co_await tools::run_blocking(std::move(job));
    resumed = value == 7;
  };
  asio::co_spawn(runtime.executor(), task(), asio::detached);
  started.wait();

  const auto before = std::chrono::steady_clock::now();
  runtime.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  // The job ends now; its next step goes to the stopped loop.
  auto after = [&] { finished.count_down(); };
  tools::post_blocking([&release, after] {
    release.count_down();
    after();
  });
  finished.wait();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(resumed);
}

// The desktop's runtime keeps serving while one of its tasks holds a thread
// for a while (a long step between two waits): another thread takes the next task.
TEST(AsyncRuntime, TheDesktopsRuntimeServesATaskWhileAnotherHoldsItsThread) {
  std::latch holding(1), done(1);
  std::atomic<bool> other_ran{false}, seen{false};
  AsyncRuntime runtime(kCommandRuntimeThreads);
  auto holder = [&]() -> asio::awaitable<void> {
    holding.count_down();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!other_ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    seen = other_ran.load();
    done.count_down();
    co_return;
  };
  asio::co_spawn(runtime.executor(), holder(), asio::detached);
  holding.wait();
  auto other = [&]() -> asio::awaitable<void> {
    other_ran = true;
    co_return;
  };
  asio::co_spawn(runtime.executor(), other(), asio::detached);
  done.wait();
  runtime.stop();
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tamsu::desktop::shell

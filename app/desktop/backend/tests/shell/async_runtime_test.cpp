#include "tamsu/desktop/shell/async_runtime.hpp"

#include <atomic>
#include <chrono>
#include <latch>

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

}  // namespace
}  // namespace tamsu::desktop::shell

// Crash containment: what a scope catches, what it turns into text, and what
// stays outside it.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>

#include "tamsu/runtime/panic.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::runtime {
namespace {

// Checks that catch_contained_panics turns an exception thrown in the coroutine it wraps into a
// ContainedPanic with readable text, and passes a normal result through. The helper coroutines
// supply the failing and the successful work, and run_sync drives them to their end. The scope
// covers what is awaited inside it: a task spawned separately reports to its own handler, which
// the detached case shows on an explicit io_context. The final test covers the process-wide hook,
// which many threads may try to install at once.
template <class E>
asio::awaitable<int> throwing(E payload) {
  throw payload;
  // Never reached, but it makes the function a coroutine. Without it the throw would happen in the
  // plain call, before catch_contained_panics had anything to wrap.
  co_return 0;
}

asio::awaitable<int> forty_two() { co_return 42; }

TEST(CatchContainedPanics, TurnsEveryPayloadIntoText) {
  struct Odd {};
  ::testing::internal::CaptureStderr();
  auto formatted = tamsu::testing::run_sync(
      catch_contained_panics(throwing(std::runtime_error(fmt::format("index {} out of range", 7)))));
  // The parameter is taken by value, so the literal arrives as a const char* and tests the
  // C-string payload.
  auto c_text = tamsu::testing::run_sync(catch_contained_panics(throwing("static text")));
  auto owned = tamsu::testing::run_sync(catch_contained_panics(throwing(std::string("owned text"))));
  auto odd = tamsu::testing::run_sync(catch_contained_panics(throwing(Odd{})));
  auto number = tamsu::testing::run_sync(catch_contained_panics(throwing(5)));
  // This also ends the capture, so it stands after the last run and shows that containing the five
  // exceptions printed nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(formatted, (Contained<int>{ContainedPanic{"index 7 out of range"}}));
  EXPECT_EQ(c_text, (Contained<int>{ContainedPanic{"static text"}}));
  EXPECT_EQ(owned, (Contained<int>{ContainedPanic{"owned text"}}));
  EXPECT_EQ(odd, (Contained<int>{ContainedPanic{"unknown panic payload"}}));
  EXPECT_EQ(number, (Contained<int>{ContainedPanic{"unknown panic payload"}}));
}

TEST(CatchContainedPanics, ResultPassesUnchanged) {
  EXPECT_EQ(tamsu::testing::run_sync(catch_contained_panics(forty_two())), Contained<int>{42});
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  auto done = tamsu::testing::run_sync(catch_contained_panics(nothing()));
  // A variant cannot hold void, so a finished void coroutine is reported as std::monostate.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(done));
  auto failing = []() -> asio::awaitable<void> {
    throw std::logic_error("broken");
    co_return;
  };
  auto failed = tamsu::testing::run_sync(catch_contained_panics(failing()));
  EXPECT_EQ(std::get<ContainedPanic>(failed).message, "broken");
}

TEST(CatchContainedPanics, TaskDetachedFromTheScopeIsNotCaught) {
  asio::io_context io;
  std::promise<std::string> detached_outcome;
  auto work = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    // This lambda captures nothing because it may be gone before the spawned coroutine runs; a
    // capture would then dangle.
    auto spawned = []() -> asio::awaitable<void> {
      throw std::runtime_error("outside the scope");
      co_return;
    };
    auto handler = [&](std::exception_ptr e) { detached_outcome.set_value(panic_payload_to_string(e)); };
    asio::co_spawn(executor, spawned(), handler);
    co_return 1;
  };
  auto scoped = asio::co_spawn(io, catch_contained_panics(work()), asio::use_future);
  // Returns once both the scoped and the detached task are done, so neither get() below has to
  // wait.
  io.run();
  EXPECT_EQ(scoped.get(), Contained<int>{1});
  // The separate task's exception reached its own handler, not the scope.
  EXPECT_EQ(detached_outcome.get_future().get(), "outside the scope");
}

TEST(InstallContainedPanicHook, OnceAcrossConcurrentFirstCalls) {
  // Earlier tests of this process may have installed it already; then no call does.
  std::atomic<int> installs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { installs += install_contained_panic_hook() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_LE(installs.load(), 1);
  // One of the calls so far has installed the hook, so a further call must report false.
  EXPECT_FALSE(install_contained_panic_hook());
}

}  // namespace
}  // namespace tamsu::runtime

// The hop to the blocking pool: values, failures in both reporting forms, and
// where the job runs and ends.

#include "tamsu/tools/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::tools {
namespace {

using tamsu::testing::run_sync;

struct OwnError {
  int code;
};

// What the awaiting side sees of a failed job: the exception's own text, or
// the type it arrived as.
std::string failure_of(const std::function<asio::awaitable<void>()>& run) {
  try {
    run_sync(run());
  } catch (const core::TamsuError& e) {
    return "TamsuError: " + e.display();
  } catch (const core::IoError& e) {
    return "IoError: " + e.message();
  } catch (const OwnError& e) {
    return "OwnError " + std::to_string(e.code);
  } catch (const std::exception& e) {
    return "std::exception: " + std::string(e.what());
  }
  return "no failure";
}

TEST(RunBlocking, HandsBackValuesAndFailuresInEitherForm) {
  struct Case {
    const char* name;
    std::function<void()> job;
    std::string core_only;
    std::string as_thrown;
  };
  const Case cases[] = {
      {"tool error", [] { throw core::TamsuError::tool("no"); }, "TamsuError: Tool error: no",
       "TamsuError: Tool error: no"},
      {"io error", [] { throw core::IoError(core::IoError::Kind::NotFound, "gone"); }, "IoError: gone",
       "IoError: gone"},
      {"other std exception", [] { throw std::runtime_error("odd"); }, "IoError: background task failed",
       "std::exception: odd"},
      {"not an exception class", [] { throw OwnError{7}; }, "IoError: background task failed", "OwnError 7"},
      {"no failure", [] {}, "no failure", "no failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&]() -> asio::awaitable<void> {
                auto job = c.job;
                co_await run_blocking(std::move(job));
              }),
              c.core_only);
    EXPECT_EQ(failure_of([&]() -> asio::awaitable<void> {
                auto job = c.job;
                co_await run_blocking_as_thrown(std::move(job));
              }),
              c.as_thrown);
  }

  auto move_only = [owned = std::make_unique<std::string>("kept")] { return *owned + "!"; };
  EXPECT_EQ(run_sync(run_blocking(std::move(move_only))), "kept!");
}

// The job runs on the pool and is destroyed there before the caller goes on,
// so whatever it holds (a child process, a permit) is let go by then.
TEST(RunBlocking, RunsAndEndsTheJobOnThePoolBeforeTheCallerResumes) {
  struct Trace {
    std::thread::id ran_on;
    std::thread::id ended_on;
    bool ended = false;
  };
  struct Marker {
    Trace* trace;
    explicit Marker(Trace* t) : trace(t) {}
    Marker(Marker&& other) noexcept : trace(std::exchange(other.trace, nullptr)) {}
    ~Marker() {
      if (trace) {
        trace->ended_on = std::this_thread::get_id();
        trace->ended = true;
      }
    }
  };
  Trace trace;
  const std::thread::id caller = std::this_thread::get_id();
  auto flow = [&]() -> asio::awaitable<int> {
    auto job = [marker = Marker(&trace)] {
      marker.trace->ran_on = std::this_thread::get_id();
      return 5;
    };
    int value = co_await run_blocking(std::move(job));
    EXPECT_TRUE(trace.ended);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return value;
  };
  EXPECT_EQ(run_sync(flow()), 5);
  EXPECT_NE(trace.ran_on, caller);
  EXPECT_EQ(trace.ended_on, trace.ran_on);
}

// A caller may stop and destroy its loop as soon as it has the value (a
// future fulfilled on the loop's thread), while the pool thread that ran the
// job is still unwinding: nothing the pool keeps may reach into the loop then.
// Loops made one after another in one place share an address, so a late
// release of an earlier loop's work would end a later one before its value
// arrives.
TEST(RunBlocking, TheCallersLoopMayGoAsSoonAsTheValueIsIn) {
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    auto job = [i] { return i; };
    std::future<int> value = asio::co_spawn(io, run_blocking(std::move(job)), asio::use_future);
    bool arrived = value.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    io.stop();
    loop.join();
    ASSERT_TRUE(arrived) << "loop " << i;
    EXPECT_EQ(value.get(), i);
  }
}

// The pool starts threads only as jobs need them: jobs run one after another
// reuse the thread that is free, and jobs that wait for each other each get
// one of their own (a pool that did not grow would never finish them).
TEST(BlockingPool, GrowsOnlyWhileEveryThreadIsBusy) {
  auto threads_of_process = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  auto warm = [] { return 0; };
  run_sync(run_blocking(std::move(warm)));
  const std::size_t before = threads_of_process();
  for (int i = 0; i < 50; ++i) {
    auto job = [i] { return i; };
    EXPECT_EQ(run_sync(run_blocking(std::move(job))), i);
  }
  EXPECT_EQ(threads_of_process(), before);

  constexpr int kWaiting = 6;
  std::latch all_started(kWaiting);
  std::promise<void> finished;
  std::atomic<int> left{kWaiting};
  for (int i = 0; i < kWaiting; ++i) {
    post_blocking([&] {
      all_started.arrive_and_wait();
      if (--left == 0) finished.set_value();
    });
  }
  EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The pool's own threads, by the name each gives itself.
std::size_t pool_threads() {
  std::size_t n = 0;
  std::error_code gone;  // a thread that ended while the folder was read
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", gone)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "blocking pool") ++n;
  }
  return n;
}

bool settles_at(std::size_t threads) {
  for (int i = 0; i < 500 && pool_threads() != threads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pool_threads() == threads;
}

// A burst's threads end once idle for their spell, also while a trickle of
// jobs goes on (the thread idle for the shortest time takes each, so the
// others' spells run out), and a job after that starts a thread again.
TEST(BlockingPool, AThreadIdleForItsSpellEnds) {
  using namespace std::chrono_literals;
  detail::set_idle_spell(300ms);
  ASSERT_TRUE(settles_at(0)) << "the earlier cases' threads stay";
  constexpr int kWaiting = 6;
  std::latch all_started(kWaiting);
  std::latch release(1);
  std::latch all_done(kWaiting);
  for (int i = 0; i < kWaiting; ++i) {
    post_blocking([&] {
      all_started.count_down();
      release.wait();
      all_done.count_down();
    });
  }
  all_started.wait();
  EXPECT_EQ(pool_threads(), static_cast<std::size_t>(kWaiting));
  release.count_down();
  all_done.wait();

  // A job every 10 ms: a pool that handed each to the thread idle the
  // longest would keep all six, each idle for about 60 ms at a time.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (pool_threads() > 1 && std::chrono::steady_clock::now() < give_up) {
    auto job = [] { return 1; };
    EXPECT_EQ(run_sync(run_blocking(std::move(job))), 1);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool_threads(), 1u);
  EXPECT_TRUE(settles_at(0)) << pool_threads() << " threads left";

  auto again = [] { return 2; };
  EXPECT_EQ(run_sync(run_blocking(std::move(again))), 2);
  EXPECT_EQ(pool_threads(), 1u);
  detail::set_idle_spell(5s);
}

}  // namespace
}  // namespace tamsu::tools

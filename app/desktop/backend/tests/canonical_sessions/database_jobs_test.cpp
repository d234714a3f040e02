#include "tamsu/desktop/canonical_sessions/database_jobs.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "tamsu/testing/run_sync.hpp"

namespace tamsu::desktop::canonical_sessions::database_jobs {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their slot until the test lets each one go.
class Gates {
 public:
  explicit Gates(int n) : open_(n, false) {}
  void wait(int i) {
    std::unique_lock lock(mutex_);
    started_.push_back(i);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_[i]; });
  }
  void open(int i) {
    std::lock_guard lock(mutex_);
    open_[i] = true;
    changed_.notify_all();
  }
  // Waits (bounded) until `count` jobs have started; the order they started in.
  std::vector<int> started(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 2s, [&] { return started_.size() >= count; });
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> open_;
  std::vector<int> started_;
};

template <class F>
void wait_until(F done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
}

TEST(DatabaseJobsTest, SixJobsOnFourSlotsStartInTurnAndAThrowingJobFreesItsSlot) {
  auto slots = std::make_shared<JobSlots>(4);
  Gates gates(6);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<std::optional<Result<int>>> results(6);
  std::mutex results_mutex;
  auto spawn = [&](int i) {
    auto job = [&gates, i]() -> Result<int> {
      gates.wait(i);
      if (i == 1) throw std::runtime_error("boom");
      return i * 10;
    };
    auto command = [&, i, job = std::move(job)]() -> asio::awaitable<void> {
      auto named = job;
      Result<int> r = co_await run_with_slots(slots, std::move(named));
      std::lock_guard lock(results_mutex);
      results[i].emplace(std::move(r));
    };
    asio::co_spawn(io, command, asio::detached);
  };
  for (int i = 0; i < 4; ++i) spawn(i);
  EXPECT_EQ(gates.started(4).size(), 4u);
  EXPECT_EQ(slots->available(), 0u);
  spawn(4);
  wait_until([&] { return slots->waiting() == 1; });
  spawn(5);
  wait_until([&] { return slots->waiting() == 2; });
  ASSERT_EQ(slots->waiting(), 2u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gates.started(4).size(), 4u) << "a fifth job waits while four run";
  // The waiting commands hold no thread: the runtime's one thread still runs other work.
  std::promise<void> ran;
  asio::post(io, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);

  gates.open(1);  // throws: its slot goes to the first waiter
  auto order = gates.started(5);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[4], 4);
  gates.open(0);
  order = gates.started(6);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[5], 5);
  for (int i : {2, 3, 4, 5}) gates.open(i);

  wait_until([&] {
    std::lock_guard lock(results_mutex);
    for (const auto& r : results) {
      if (!r) return false;
    }
    return true;
  });
  work.reset();
  runner.join();
  ASSERT_TRUE(results[1].has_value());
  ASSERT_FALSE(results[1]->ok());
  EXPECT_TRUE(std::regex_match(results[1]->error(), std::regex(R"(task \d+ panicked with message "boom")")))
      << results[1]->error();
  for (int i : {0, 2, 3, 4, 5}) {
    ASSERT_TRUE(results[i].has_value() && results[i]->ok()) << i;
    EXPECT_EQ(results[i]->value(), i * 10);
  }
  EXPECT_EQ(slots->available(), 4u);
  EXPECT_EQ(slots->waiting(), 0u);
}

// What a job through the process's slots answers: "ok" or its error.
template <class Job>
std::string outcome(Job job) {
  auto op = [](Job j) -> asio::awaitable<std::string> {
    auto r = co_await run_canonical_blocking(std::move(j));
    co_return r.ok() ? std::string("ok") : r.error();
  };
  return testing::run_sync(op(std::move(job)));
}

TEST(DatabaseJobsTest, JobErrorsPassUnchangedAndTasksAreNumberedApart) {
  auto failing = []() -> Result<int> { return Failure{"Session not found"}; };
  EXPECT_EQ(outcome(failing), "Session not found");
  auto fine = []() -> Result<void> { return {}; };
  EXPECT_EQ(outcome(fine), "ok");

  auto unnamed = []() -> Result<void> { throw 7; };
  auto first = outcome(unnamed);
  auto second = outcome(unnamed);
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(task \d+ panicked)"))) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(SLOTS()->available(), 4u);
  EXPECT_EQ(SLOTS(), SLOTS());
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::database_jobs

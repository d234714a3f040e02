/*
 * Checks that blocking database jobs share a limited number of slots and that memory is given back
 * once no job has run for a while. Gates holds jobs inside their slots, so a test decides when
 * each one ends. QuietRuntime runs an io_context on a thread of its own, with a short quiet delay
 * and a count of releases. The quiet settings and the parked connections belong to the whole
 * process, so QuietRuntime must put them back when it goes. Waiting is bounded throughout, and the
 * checks that follow a wait tell whether it succeeded.
 */
#include "tamsu/desktop/canonical_sessions/database_jobs.hpp"

#include <sqlite3.h>

#include <atomic>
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

#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::canonical_sessions::database_jobs {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their slot until the test lets each one go.
class Gates {
 public:
  explicit Gates(int n) : open_(n, false) {}
  // Notes the start before blocking, so started() can see a job that is still held. Both
  // directions share one condition variable, hence notify_all. A gate opened early stays open, so
  // a job that comes later passes straight through.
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
    // After two seconds this returns whatever has started, so callers must check the size before
    // they index into the result.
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
  // At most 400 waits of 5 ms, about two seconds. It does not report whether the condition came
  // true; the caller has to check that.
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
}

TEST(DatabaseJobsTest, SixJobsOnFourSlotsStartInTurnAndAThrowingJobFreesItsSlot) {
  auto slots = std::make_shared<JobSlots>(4);
  Gates gates(6);
  asio::io_context io;
  // Keeps run() from returning while nothing is queued. It has to be reset before the join at the
  // end, or the runner thread would never finish.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<std::optional<Result<int>>> results(6);
  // Results are written on the runner thread and polled from the test's thread.
  std::mutex results_mutex;
  auto spawn = [&](int i) {
    auto job = [&gates, i]() -> Result<int> {
      gates.wait(i);
      if (i == 1) throw std::runtime_error("boom");
      return i * 10;
    };
    // `i` is copied because the coroutine goes on after spawn() has returned and its parameter is
    // gone.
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
  // Job 4 must be in the queue before job 5 is spawned; otherwise the order checked below would be
  // left to chance.
  wait_until([&] { return slots->waiting() == 1; });
  spawn(5);
  wait_until([&] { return slots->waiting() == 2; });
  ASSERT_EQ(slots->waiting(), 2u);
  // Gives a fifth job time to start wrongly. The call below returns at once, as four starts are
  // already recorded.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gates.started(4).size(), 4u) << "a fifth job waits while four run";
  // The waiting commands hold no thread: the runtime's one thread still runs other work.
  std::promise<void> ran;
  asio::post(io, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);

  gates.open(1);  // throws: its slot goes to the first waiter
  auto order = gates.started(5);
  ASSERT_EQ(order.size(), 5u);
  // The first four jobs may start in any order, so only the later places are checked: index 4 must
  // be job 4, and index 5 job 5.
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
  // The exception does not reach the awaiting coroutine as a throw; it comes back as a failed
  // result that carries the task's number and the exception's message.
  EXPECT_TRUE(std::regex_match(results[1]->error(), std::regex(R"(task \d+ panicked with message "boom")")))
      << results[1]->error();
  for (int i : {0, 2, 3, 4, 5}) {
    ASSERT_TRUE(results[i].has_value() && results[i]->ok()) << i;
    EXPECT_EQ(results[i]->value(), i * 10);
  }
  // All four slots are back, including the one whose job threw. A slot lost that way would lower
  // the limit for good.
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

  // An int is no std::exception and has no message to show, so the text ends after "panicked". The
  // two texts can differ only in the task number.
  auto unnamed = []() -> Result<void> { throw 7; };
  auto first = outcome(unnamed);
  auto second = outcome(unnamed);
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(task \d+ panicked)"))) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(SLOTS()->available(), 4u);
  EXPECT_EQ(SLOTS(), SLOTS());
}

// A runtime thread the quiet moment is waited for on, `delay` after a burst;
// it counts the releases. Everything goes back to the program's defaults after.
class QuietRuntime {
 public:
  explicit QuietRuntime(std::chrono::milliseconds delay) {
    wait_for_quiet_on(io_.get_executor());
    detail::set_quiet_delay(delay);
    // The hook holds `this`, so the destructor has to remove it before the object is gone.
    detail::set_release_hook([this] { ++releases; });
  }
  ~QuietRuntime() {
    // The process-wide settings are restored first, while the runtime still exists. Only then is
    // the loop stopped and its thread joined, since destroying a thread that is still joinable
    // ends the program.
    wait_for_quiet_on(std::nullopt);
    detail::set_quiet_delay(kQuietDelay);
    detail::set_release_hook({});
    connection_cache::close_idle();
    work_.reset();
    io_.stop();
    runner_.join();
  }
  // Runs `job` through `slots` on the runtime; the future holds its result.
  template <class Job>
  auto start(std::shared_ptr<JobSlots> slots, Job job) {
    using R = std::invoke_result_t<Job&>;
    // Shared because start() returns the future at once, while the coroutine fulfils the promise
    // later on the runtime thread.
    auto done = std::make_shared<std::promise<R>>();
    auto command = [slots = std::move(slots), job = std::move(job), done]() mutable -> asio::awaitable<void> {
      auto named = std::move(job);
      R r = co_await run_with_slots(std::move(slots), std::move(named));
      done->set_value(std::move(r));
    };
    asio::co_spawn(io_, std::move(command), asio::detached);
    return done->get_future();
  }
  std::atomic<int> releases{0};

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // Declared last: members are built in order, so io_ and the work guard exist before the thread
  // begins to run them.
  std::thread runner_{[this] { io_.run(); }};
};

TEST(DatabaseJobsTest, ABurstsMemoryIsGivenBackOnceNoJobHasRunForTheDelayAndNeverWhileOneRuns) {
  QuietRuntime runtime(100ms);
  auto slots = std::make_shared<JobSlots>(4);
  Gates gates(1);
  auto held = [&gates]() -> Result<int> {
    gates.wait(0);
    return 0;
  };
  auto quick = []() -> Result<int> { return 1; };
  auto long_job = runtime.start(slots, held);
  ASSERT_EQ(gates.started(1).size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runtime.start(slots, quick).get().value(), 1);
  // Four times the delay of 100 ms. The quick jobs are long finished, so only the held job can be
  // what prevents a release.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(runtime.releases, 0) << "a job still runs: the burst is not over";

  gates.open(0);
  EXPECT_EQ(long_job.get().value(), 0);
  wait_until([&] { return runtime.releases > 0; });
  EXPECT_EQ(runtime.releases, 1);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(runtime.releases, 1) << "without new jobs nothing is given back again";

  EXPECT_EQ(runtime.start(slots, quick).get().value(), 1);
  wait_until([&] { return runtime.releases > 1; });
  EXPECT_EQ(runtime.releases, 2) << "the next burst has its own quiet moment";
}

// sum() gives one row even for an empty table, so -1 means that the step gave no row.
std::int64_t sum_of_bodies(session::sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT sum(length(body)) FROM bodies");
  return st.step() ? st.integer(0) : -1;
}

TEST(DatabaseJobsTest, TheQuietMomentEmptiesTheParkedConnectionsPageCachesAndTheirDataReadsTheSame) {
  testing::TempDir dir("quiet-moment");
  const auto path = dir.path() / "x.sqlite3";
  QuietRuntime runtime(50ms);
  // Asks SQLite how many bytes the page cache of this one connection uses; the final 0 leaves the
  // counters as they are.
  const auto cache_used = [](sqlite3* db) {
    int used = 0, highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  // A chat's worth of rows written and read back: the connection's cache holds their pages.
  std::atomic<int> cached_in_job{0};
  auto fill = [&]() -> Result<std::int64_t> {
    auto conn = open_db_at_path(path);
    if (!conn.ok()) return Failure{conn.error()};
    // The recursion counts from 1 to 2000 and each body is 1000 characters long, so the total
    // length is 2,000,000.
    conn->get().exec(
        "CREATE TABLE bodies(body TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
        "2000) INSERT INTO bodies SELECT printf('%.1000c', 'x') FROM n;");
    const std::int64_t total = sum_of_bodies(conn->get());
    // Measured inside the job, while it still holds the connection and no quiet moment can have
    // come.
    cached_in_job = cache_used(conn->get().handle());
    return total;
  };
  EXPECT_EQ(runtime.start(SLOTS(), fill).get().value(), 2'000'000);
  // Shows that the cache was really full before; without this, the small figure below would prove
  // nothing.
  EXPECT_GT(cached_in_job, 1'000'000);
  wait_until([&] { return runtime.releases > 0; });
  ASSERT_EQ(runtime.releases, 1);
  const auto parked = connection_cache::idle_handles();
  ASSERT_EQ(parked.size(), 1u);
  // The connection is still open and parked, but its cache has dropped from over a million bytes
  // to below 65,536.
  EXPECT_LT(cache_used(parked.front()), 64 * 1024);

  auto read = [&]() -> Result<std::int64_t> {
    auto conn = open_db_at_path(path);
    if (!conn.ok()) return Failure{conn.error()};
    return sum_of_bodies(conn->get());
  };
  // Only cached pages were dropped. The rows are still in the database file, so a later job gets
  // the same total.
  EXPECT_EQ(runtime.start(SLOTS(), read).get().value(), 2'000'000);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::database_jobs

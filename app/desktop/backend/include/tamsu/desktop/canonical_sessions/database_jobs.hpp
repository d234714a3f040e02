#pragma once
// The database work of the canonical and chat-sync commands runs as jobs on
// the blocking pool, at most four at a time in the process (`SLOTS`). A
// command waits for a permit without holding a runtime thread; permits go to
// the waiters in the order they asked. The permit comes back as soon as the
// job's body has returned or thrown, on the pool thread.
//
// Use:
//   auto job = [request = std::move(request)]() -> Result<CanonicalSession> { ... };
//   Result<CanonicalSession> r = co_await database_jobs::run(std::move(job));
//
// A burst of jobs (a chat's pages read, a sync batch applied) leaves the idle
// connections' page caches full and the allocator holding the pages it
// freed. Once no job has run for `kQuietDelay`, both go back to the system:
// the parked connections' caches are emptied (they are read again from the
// file's pages the kernel keeps) and the allocator's free pages are returned.
// The wait runs on the executor the program names (`wait_for_quiet_on`, the
// commands' runtime); without one nothing is given back.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::canonical_sessions::database_jobs {

class JobSlots;

// One permit of a `JobSlots`; given back when dropped or by `release`.
class SlotPermit {
 public:
  SlotPermit() = default;
  explicit SlotPermit(std::shared_ptr<JobSlots> slots) : slots_(std::move(slots)) {}
  SlotPermit(SlotPermit&& other) noexcept = default;
  SlotPermit& operator=(SlotPermit&& other) noexcept;
  SlotPermit(const SlotPermit&) = delete;
  SlotPermit& operator=(const SlotPermit&) = delete;
  ~SlotPermit() { release(); }
  void release() noexcept;

 private:
  std::shared_ptr<JobSlots> slots_;
};

// A counting semaphore for coroutines, first come first served.
class JobSlots : public std::enable_shared_from_this<JobSlots> {
 public:
  struct Waiter;

  explicit JobSlots(std::size_t permits) : free_(permits) {}
  // Resumes once a permit is this caller's; no thread waits meanwhile.
  asio::awaitable<SlotPermit> acquire();
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  friend class SlotPermit;
  friend struct Waiter;
  void release() noexcept;

  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<std::weak_ptr<Waiter>> waiters_;
};

// The process's four permits, made on first use and never closed.
std::shared_ptr<JobSlots> SLOTS();

// How long no database job runs before a burst's memory is given back.
inline constexpr std::chrono::milliseconds kQuietDelay{1000};
// Where the quiet moment is waited for from now on: a loop that runs for the
// rest of the process; none, and no memory is given back.
void wait_for_quiet_on(std::optional<asio::any_io_executor> executor);

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

std::uint64_t next_task_id();
// "task {id} panicked with message \"{what}\"", or without a message.
std::string panic_text(std::uint64_t id, const std::exception_ptr& error);

// A job from before its permit is asked for until its caller resumes; the
// last to end arms the quiet moment. A caller gone before its job ended (its
// coroutine destroyed) only leaves the count.
class JobInFlight {
 public:
  JobInFlight();
  ~JobInFlight();
  JobInFlight(const JobInFlight&) = delete;
  JobInFlight& operator=(const JobInFlight&) = delete;
  void ended();

 private:
  bool ended_ = false;
};

// The quiet moment's delay, and a call after each release (tests only);
// `kQuietDelay` and none restore them.
void set_quiet_delay(std::chrono::milliseconds delay);
void set_release_hook(std::function<void()> hook);
}  // namespace detail

// Runs `job` (a function returning a `Result`) on the blocking pool under one
// permit of `slots`. A job that throws fails with the task's panic text.
template <class Job>
auto run_with_slots(std::shared_ptr<JobSlots> slots, Job job) -> asio::awaitable<std::invoke_result_t<Job&>> {
  using R = std::invoke_result_t<Job&>;
  static_assert(detail::IsResult<R>::value, "a database job returns a Result");
  const std::uint64_t id = detail::next_task_id();
  detail::JobInFlight in_flight;
  SlotPermit permit = co_await slots->acquire();
  slots.reset();
  auto body = [job = std::move(job), permit = std::move(permit), id]() mutable -> R {
    std::exception_ptr error;
    std::optional<R> value;
    try {
      value.emplace(job());
    } catch (...) {
      error = std::current_exception();
    }
    permit.release();
    if (error) return R::failure(detail::panic_text(id, error));
    return std::move(*value);
  };
  R done = co_await tools::run_blocking_as_thrown(std::move(body));
  in_flight.ended();
  co_return done;
}

template <class Job>
auto run(Job job) -> asio::awaitable<std::invoke_result_t<Job&>> {
  co_return co_await run_with_slots(SLOTS(), std::move(job));
}

// The entry the commands await.
template <class Job>
auto run_canonical_blocking(Job job) -> asio::awaitable<std::invoke_result_t<Job&>> {
  co_return co_await run(std::move(job));
}

}  // namespace tamsu::desktop::canonical_sessions::database_jobs

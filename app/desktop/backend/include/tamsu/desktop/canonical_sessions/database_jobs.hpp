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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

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

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

std::uint64_t next_task_id();
// "task {id} panicked with message \"{what}\"", or without a message.
std::string panic_text(std::uint64_t id, const std::exception_ptr& error);
}  // namespace detail

// Runs `job` (a function returning a `Result`) on the blocking pool under one
// permit of `slots`. A job that throws fails with the task's panic text.
template <class Job>
auto run_with_slots(std::shared_ptr<JobSlots> slots, Job job) -> asio::awaitable<std::invoke_result_t<Job&>> {
  using R = std::invoke_result_t<Job&>;
  static_assert(detail::IsResult<R>::value, "a database job returns a Result");
  const std::uint64_t id = detail::next_task_id();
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
  co_return co_await tools::run_blocking_as_thrown(std::move(body));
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

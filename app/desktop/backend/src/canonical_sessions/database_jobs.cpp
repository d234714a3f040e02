#include "tamsu/desktop/canonical_sessions/database_jobs.hpp"

#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/desktop/canonical_sessions/database.hpp"

namespace tamsu::desktop::canonical_sessions::database_jobs {

namespace {
using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
}

// A queued caller. A permit handed to one whose coroutine is gone before it
// took it goes back with the waiter.
struct JobSlots::Waiter {
  Waiter(const asio::any_io_executor& executor, std::shared_ptr<JobSlots> owner)
      : wakeup(executor, 1), slots(std::move(owner)) {}
  ~Waiter() {
    if (granted && !taken) slots->release();
  }
  Wakeup wakeup;
  std::shared_ptr<JobSlots> slots;
  bool granted = false;  // under the slots' mutex
  bool taken = false;
};

SlotPermit& SlotPermit::operator=(SlotPermit&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::move(other.slots_);
  }
  return *this;
}

void SlotPermit::release() noexcept {
  if (auto slots = std::move(slots_)) slots->release();
}

asio::awaitable<SlotPermit> JobSlots::acquire() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return SlotPermit(shared_from_this());
    }
    waiter = std::make_shared<Waiter>(executor, shared_from_this());
    waiters_.push_back(waiter);
  }
  co_await waiter->wakeup.async_receive(asio::use_awaitable);
  {
    std::lock_guard lock(mutex_);
    waiter->taken = true;
  }
  co_return SlotPermit(shared_from_this());
}

void JobSlots::release() noexcept {
  // Declared before the lock, so a waiter whose coroutine is gone is dropped after it.
  std::shared_ptr<Waiter> next;
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    next = waiters_.front().lock();
    waiters_.pop_front();
    if (!next) continue;
    next->granted = true;
    next->wakeup.try_send(asio::error_code{}, true);
    return;
  }
  ++free_;
}

std::size_t JobSlots::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t JobSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::shared_ptr<JobSlots> SLOTS() {
  static const std::shared_ptr<JobSlots> slots = std::make_shared<JobSlots>(4);
  return slots;
}

namespace {

using Clock = std::chrono::steady_clock;

// The jobs in flight and the quiet moment's schedule; at most one waiter
// at a time, which follows the due time as later jobs move it.
struct Quiet {
  std::mutex mutex;
  std::size_t in_flight = 0;
  Clock::time_point due{};
  bool waiting = false;
  std::chrono::milliseconds delay = kQuietDelay;
  std::optional<asio::any_io_executor> executor;
  std::function<void()> hook;
};

// Never destroyed: a waiter on a runtime that outlives static destruction still finds it.
Quiet& quiet() {
  static Quiet* state = new Quiet;
  return *state;
}

void release_burst_memory() {
  connection_cache::release_idle_memory();
  ::malloc_trim(0);
}

asio::awaitable<void> wait_for_quiet() {
  Quiet& q = quiet();
  // A wait that ends without deciding so (its loop stopped or gone) lets the next burst start another.
  struct Done {
    Quiet& q;
    bool open = true;
    ~Done() {
      if (!open) return;
      std::lock_guard lock(q.mutex);
      q.waiting = false;
    }
  } done{q};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point released{};
  for (;;) {
    bool due_now = false;
    std::function<void()> hook;
    {
      std::lock_guard lock(q.mutex);
      // A job running now arms the moment again when it ends; one already served waits for the next burst.
      if (q.in_flight > 0 || q.due <= released) {
        q.waiting = false;
        done.open = false;
        co_return;
      }
      due_now = Clock::now() >= q.due;
      if (due_now) {
        released = q.due;
        hook = q.hook;
      } else {
        timer.expires_at(q.due);
      }
    }
    if (due_now) {
      release_burst_memory();
      if (hook) hook();
      continue;
    }
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

void wait_for_quiet_on(std::optional<asio::any_io_executor> executor) {
  std::lock_guard lock(quiet().mutex);
  quiet().executor = std::move(executor);
}

namespace detail {

JobInFlight::JobInFlight() {
  std::lock_guard lock(quiet().mutex);
  ++quiet().in_flight;
}

JobInFlight::~JobInFlight() {
  if (ended_) return;
  std::lock_guard lock(quiet().mutex);
  --quiet().in_flight;
}

void JobInFlight::ended() {
  if (ended_) return;
  ended_ = true;
  Quiet& q = quiet();
  asio::any_io_executor executor;
  {
    std::lock_guard lock(q.mutex);
    if (--q.in_flight > 0 || !q.executor) return;
    q.due = Clock::now() + q.delay;
    if (q.waiting) return;
    q.waiting = true;
    executor = *q.executor;
  }
  asio::co_spawn(executor, wait_for_quiet(), asio::detached);
}

void set_quiet_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(quiet().mutex);
  quiet().delay = delay;
}

void set_release_hook(std::function<void()> hook) {
  std::lock_guard lock(quiet().mutex);
  quiet().hook = std::move(hook);
}

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string panic_text(std::uint64_t id, const std::exception_ptr& error) {
  std::string head = "task " + std::to_string(id) + " panicked";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return head + " with message \"" + e.what() + "\"";
  } catch (...) {
    return head;
  }
}

}  // namespace detail

}  // namespace tamsu::desktop::canonical_sessions::database_jobs

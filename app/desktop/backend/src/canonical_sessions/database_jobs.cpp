#include "tamsu/desktop/canonical_sessions/database_jobs.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

namespace detail {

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

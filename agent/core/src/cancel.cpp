/*
 * Provides cancellation tokens that share a state, callbacks that run once on cancel, and a sleep
 * that cancelling cuts short. Registering yields an object that removes the callback when
 * destroyed. Child tokens are built on the same mechanism: a callback on the parent cancels the
 * child, but not the reverse.
 */
#include "tamsu/core/cancel.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tamsu::core {

namespace detail {

struct CancelState {
  std::mutex mutex;
  std::condition_variable callback_done;
  std::atomic<bool> cancelled{false};
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Ids start at 1 because a running_id of 0 means that no callback is running.
  std::uint64_t next_id = 1;
  // The callback cancel() is running right now, so unregistering it from
  // another thread can wait for it to return.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  // A child's link to its parent; dropped with the child.
  CancelRegistration parent_link;

  void cancel() {
    std::unique_lock lock(mutex);
    // Only the first call runs callbacks; a later one returns at once, even while they are still
    // running.
    if (cancelled.exchange(true)) return;
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      running_id = id;
      running_thread = std::this_thread::get_id();
      // Callbacks run unlocked so that they may register or unregister on this same state.
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      callback_done.notify_all();
    }
  }

  void unregister(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (callbacks.erase(id) > 0) return;
    // Waiting ensures the callback has finished before its captured data goes away. A callback
    // that removes itself must not wait, since it would wait for its own return.
    if (running_thread != std::this_thread::get_id()) {
      callback_done.wait(lock, [&] { return running_id != id; });
    }
  }
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child() const {
  auto child_state = std::make_shared<detail::CancelState>();
  // A strong pointer would form a cycle: the child holds its parent link, and the parent's
  // callback would hold the child. If the parent is already cancelled, the callback runs at once
  // and the child starts out cancelled.
  std::weak_ptr<detail::CancelState> weak = child_state;
  child_state->parent_link = on_cancel([weak] {
    if (auto state = weak.lock()) state->cancel();
  });
  return CancellationToken(std::move(child_state));
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    // Checking and adding under the lock cancel() uses means a callback is either stored in time
    // to be run or called right here.
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancelRegistration(state_, id);
    }
  }
  // Called after the lock is released, so it may use the token itself.
  callback();
  return CancelRegistration();
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // Drops the old registration first, which can wait for a callback running on another thread.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (state_) {
    state_->unregister(id_);
    state_.reset();
    id_ = 0;
  }
}

// Returns true if the full time passed and false if the token was cancelled, including before the
// call.
bool sleep_for(std::chrono::milliseconds duration, const CancellationToken& token) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable woken;
    bool cancelled = false;
  } waiter;
  CancelRegistration registration = token.on_cancel([&waiter] {
    std::lock_guard lock(waiter.mutex);
    waiter.cancelled = true;
    waiter.woken.notify_all();
  });
  // Locked only after registering, as an already cancelled token runs the callback inline and that
  // takes this mutex. On return the lock is released first, then the registration waits out a
  // running callback, and only then does waiter go.
  std::unique_lock lock(waiter.mutex);
  auto deadline = std::chrono::steady_clock::now() + duration;
  return !waiter.woken.wait_until(lock, deadline, [&] { return waiter.cancelled; });
}

}  // namespace tamsu::core

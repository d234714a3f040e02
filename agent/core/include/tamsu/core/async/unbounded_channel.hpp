#pragma once
// An unbounded multi-producer single-consumer channel that Asio coroutines
// await. Asio's own channels have a fixed capacity and make a full sender
// wait; here a send never waits, works from any thread and fails only when the
// receiver is gone. The queue sits under a small lock; the receiver parks one
// completion handler that a send wakes.
//
// A wake-up carries no message: the receiving coroutine takes it only after it
// resumes and only when it has not been cancelled meanwhile. In a select of
// three or more (`||` nests) that is not enough: a branch that took its value
// still waits for its sibling's cancellation, and an outer source that
// completes meanwhile wins and drops the value. Waits on several sources go
// through `FanIn` (fan_in.hpp), which never races receives.
//
// A receiver may also take a value on the sending thread while it is idle
// (`serve_idle_sends`), which spares the wake of its own thread where that
// wait is what the value's latency is made of.
//
// Include only where a channel is used: this pulls in Asio.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_executor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tamsu::core::async {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // The parked receive; called at most once, with no lock held.
  std::function<void(asio::error_code)> waiter;
  // Who parked it, so a fan-in woken elsewhere withdraws only its own.
  const void* waiter_owner = nullptr;
  // Takes a value on the sending thread, under the lock; true when it took it.
  std::function<bool(T&)> serve;
  // The receiver took a value and has not come back for another since.
  bool in_hand = false;

  std::function<void(asio::error_code)> take_waiter() {
    auto w = std::move(waiter);
    waiter = nullptr;
    waiter_owner = nullptr;
    return w;
  }
};

}  // namespace detail

template <class... Sources>
class FanIn;

template <class T>
class UnboundedReceiver;

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) { acquire(); }
  UnboundedSender(UnboundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { release(); }

  // Never waits. False (and the value dropped) when the receiver is gone.
  bool send(T value) const {
    std::function<void(asio::error_code)> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->serve && state_->items.empty() && !state_->in_hand && state_->serve(value)) return true;
      state_->items.push_back(std::move(value));
      wake = state_->take_waiter();
    }
    if (wake) wake({});
    return true;
  }

  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { acquire(); }
  void acquire() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::function<void(asio::error_code)> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->take_waiter();
    }
    if (wake) wake({});
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~UnboundedReceiver() { close(); }

  // The next value, or nothing once every sender is gone and the queue is
  // drained. Cancellation (as by a lost select) throws operation_aborted and
  // consumes nothing.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
      {
        std::lock_guard lock(state_->mutex);
        state_->in_hand = !state_->items.empty();
        if (state_->in_hand) {
          std::optional<T> value(std::move(state_->items.front()));
          state_->items.pop_front();
          co_return value;
        }
        if (state_->senders == 0) co_return std::nullopt;
      }
      asio::error_code ec;
      co_await async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw asio::system_error(ec);
    }
  }

  // The next value if one is queued.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    state_->in_hand = !state_->items.empty();
    if (!state_->in_hand) return std::nullopt;
    std::optional<T> value(std::move(state_->items.front()));
    state_->items.pop_front();
    return value;
  }

  // From now on, a send that finds this receiver idle (nothing queued, and
  // no value taken before it still in hand, as the receiver has come back for
  // another since) goes to `serve` on the sending thread, in order with every
  // other send: it runs under the channel's lock, must not send to this
  // channel, and returns true when it took the value (else the value is
  // queued as usual). Empty to stop; a serve under way finishes first.
  void serve_idle_sends(std::function<bool(T&)> serve) {
    std::function<bool(T&)> old;
    std::lock_guard lock(state_->mutex);
    old = std::exchange(state_->serve, std::move(serve));
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> make_unbounded_channel();
  template <class... Sources>
  friend class FanIn;
  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    // Released in reverse: the lock, then the serve (which may hold senders of
    // its own), then the state, which may be the last owner of the mutex.
    auto state = std::move(state_);
    std::function<bool(T&)> serve;
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    state->items.clear();
    serve = std::exchange(state->serve, nullptr);
  }

  // Completes once a value may be there, the last sender left, or with
  // operation_aborted when cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [state = state_](auto handler) {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto executor = asio::get_associated_executor(handler, asio::system_executor());
          auto shared = std::make_shared<Handler>(std::move(handler));
          auto work = asio::make_work_guard(executor);
          auto complete = [shared, executor, work, slot](asio::error_code ec) mutable {
            asio::post(executor, [shared, slot, ec]() mutable {
              if (slot.is_connected()) slot.clear();
              (*shared)(ec);
            });
          };
          std::unique_lock lock(state->mutex);
          if (!state->items.empty() || state->senders == 0) {
            lock.unlock();
            complete({});
            return;
          }
          state->waiter = complete;
          state->waiter_owner = nullptr;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(state)](asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              std::function<void(asio::error_code)> w;
              {
                std::lock_guard l(s->mutex);
                w = s->take_waiter();
              }
              if (w) w(asio::error::operation_aborted);
            });
          }
        },
        token);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace tamsu::core::async

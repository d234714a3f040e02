#pragma once
// Cooperative cancellation shared by every long-running operation.
//
// A CancellationToken is a cheap handle on shared state: copies observe and
// cancel the same request. Work that blocks (an HTTP transfer, a back-off
// wait) registers a callback that wakes it; the callback runs once, on the
// thread that calls cancel(), or at once when the token is already cancelled.
// A child token is cancelled together with its parent (a turn's token under
// the session's) but can also be cancelled on its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tamsu::core {

namespace detail {
struct CancelState;
}

class CancelRegistration;

class CancellationToken {
 public:
  CancellationToken();

  // Cancels this token and its children; idempotent. Registered callbacks run
  // before it returns.
  void cancel() const;
  bool is_cancelled() const;

  // A new token that is cancelled when this one is (at once if it already is).
  CancellationToken child() const;

  // Runs `callback` when the token is cancelled; at once (on this thread) when
  // it already is. The callback is removed when the registration is dropped;
  // dropping it waits for a callback that is running on another thread.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> state);
  std::shared_ptr<detail::CancelState> state_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Removes the callback now (same guarantee as the destructor).
  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

// Sleeps for `duration` unless the token is cancelled first. Returns true when
// the full time passed, false when cancelled (also when it already was).
bool sleep_for(std::chrono::milliseconds duration, const CancellationToken& token);

}  // namespace tamsu::core

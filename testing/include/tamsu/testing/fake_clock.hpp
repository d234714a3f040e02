#pragma once
// A clock a test sets: both readings move only when the test moves them.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "tamsu/core/clock.hpp"

namespace tamsu::testing {

class FakeClock final : public core::Clock {
 public:
  explicit FakeClock(core::time::Instant wall = {1'735'689'600, 0})  // 2025-01-01T00:00:00Z
      : wall_(wall) {}

  Instant instant() const override {
    std::lock_guard lock(mutex_);
    return Instant{} + elapsed_;
  }
  core::time::Instant wall() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }

  // Sets the wall time; the instant does not move.
  void set(core::time::Instant wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  // Moves both readings forward by `by`.
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    elapsed_ += by;
    std::int64_t nanos = static_cast<std::int64_t>(wall_.nanos) + by.count() % 1'000'000'000;
    wall_.seconds += by.count() / 1'000'000'000 + nanos / 1'000'000'000;
    wall_.nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  }

 private:
  mutable std::mutex mutex_;
  core::time::Instant wall_;
  std::chrono::nanoseconds elapsed_{0};
};

}  // namespace tamsu::testing

#pragma once
// The answer of a platform callback: the callback and the waiting call each
// hold the slot, so an answer that comes after the wait gave up lands where
// nobody reads. A later answer replaces an earlier one.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tamsu::desktop::voice_message {

template <class T>
class AnswerSlot {
 public:
  static std::shared_ptr<AnswerSlot> make() { return std::make_shared<AnswerSlot>(); }

  void store(T value) {
    {
      std::lock_guard lock(mutex_);
      answer_ = std::move(value);
    }
    cv_.notify_one();
  }

  // The answer, or nothing when none came within `limit`.
  std::optional<T> take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return answer_.has_value(); })) return std::nullopt;
    return std::exchange(answer_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> answer_;
};

}  // namespace tamsu::desktop::voice_message

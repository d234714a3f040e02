#pragma once
// A mutex that stays unusable once an exception escaped while it was held,
// for the process-wide tables whose state may be half-changed after such a
// fault. Plain C++ mutexes are never poisoned; the guard sets the flag.

#include <exception>
#include <functional>
#include <mutex>

namespace tamsu::desktop::chat::attachments {

class PoisoningMutex {
 public:
  class Lock {
   public:
    explicit Lock(PoisoningMutex& owner) : owner_(owner), lock_(owner.mutex_) {
      if (owner_.poisoned_ || !owner_.while_locked) return;
      try {
        owner_.while_locked();
      } catch (...) {
        owner_.poisoned_ = true;
        throw;
      }
    }
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool usable() const { return !owner_.poisoned_; }

   private:
    PoisoningMutex& owner_;
    int exceptions_ = std::uncaught_exceptions();
    std::unique_lock<std::mutex> lock_;
  };

  // Tests: runs each time the lock is taken (a fault to inject).
  std::function<void()> while_locked;

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace tamsu::desktop::chat::attachments

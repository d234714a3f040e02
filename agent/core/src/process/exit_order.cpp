#include "tamsu/core/process/exit_order.hpp"

#include <atomic>
#include <cstdlib>

namespace tamsu::core::exit_order {

namespace {

std::atomic<void (*)()> thread_ender{nullptr};

void end_threads() {
  if (void (*end)() = thread_ender.load()) end();
}

}  // namespace

void set_thread_ender(void (*end)()) noexcept { thread_ender.store(end); }

void end_threads_before_last_library() noexcept {
  // A full table (the standard promises room for 32; glibc has no limit)
  // leaves the order as it was.
  (void)std::atexit(end_threads);
}

}  // namespace tamsu::core::exit_order

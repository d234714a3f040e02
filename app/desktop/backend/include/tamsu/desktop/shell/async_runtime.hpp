#pragma once
// The asynchronous commands' runtime: one io_context run by several threads.
//
// At exit its threads end without waiting for the tasks, but the loop itself
// stays for the rest of the process: a job on the blocking pool may still be
// running for one of its tasks, and when it ends it hands its result back to
// that task's loop. The loop then takes the result and runs nothing, instead
// of the job reaching into a loop that is gone.

#include <asio/any_io_executor.hpp>

namespace tamsu::desktop::shell {

// The desktop's commands wait on the network, the blocking pool and the main
// thread far more than they compute, so two threads serve them as well as
// eight did; each idle one held some 80 KiB of malloc's per-thread cache and
// its stack for good.
inline constexpr unsigned kCommandRuntimeThreads = 2;

class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned threads);
  ~AsyncRuntime();  // stop()
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::any_io_executor executor() const;
  // Ends the threads; tasks still waiting are never resumed.
  void stop();

 private:
  struct Loop;
  Loop* loop_;  // kept until the process ends
};

}  // namespace tamsu::desktop::shell

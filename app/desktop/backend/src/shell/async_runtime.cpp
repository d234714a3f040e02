/*
 * Runs one asio context on a fixed set of threads, where the work guard keeps idle threads from
 * returning. The loop object outlives the runtime, so an executor still held elsewhere keeps
 * pointing at a live context.
 */
#include "tamsu/desktop/shell/async_runtime.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tamsu::desktop::shell {

struct AsyncRuntime::Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
};

AsyncRuntime::AsyncRuntime(unsigned threads) : loop_(new Loop()) {
  // Every loop stays reachable until the process ends.
  static std::mutex mutex;
  static auto* kept = new std::vector<Loop*>();
  {
    std::lock_guard lock(mutex);
    kept->push_back(loop_);
  }
  for (unsigned i = 0; i < threads; ++i) loop_->threads.emplace_back([loop = loop_] { loop->io.run(); });
}

AsyncRuntime::~AsyncRuntime() { stop(); }

asio::any_io_executor AsyncRuntime::executor() const { return loop_->io.get_executor(); }

// Must not run on one of the loop's own threads, since a thread cannot join itself. Handlers still
// queued may never run.
void AsyncRuntime::stop() {
  loop_->guard.reset();
  loop_->io.stop();
  for (auto& thread : loop_->threads) {
    if (thread.joinable()) thread.join();
  }
  loop_->threads.clear();
}

}  // namespace tamsu::desktop::shell

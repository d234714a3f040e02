#include "tamsu/tools/blocking.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/process/exit_order.hpp"

namespace tamsu::tools {

namespace {

// An Asio pool that starts with no thread and gains one whenever a job comes
// while every thread it has is busy. A print-mode run needs two or three, and
// each idle thread would cost a stack, a malloc arena and a share of every
// address-space change (the kernel flushes each CPU a thread ran on).
class GrowingPool {
 public:
  explicit GrowingPool(std::size_t limit) : limit_(limit) {}
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  // Lets the running jobs finish and ends every thread; a later call finds
  // none left, and no job is taken after the first.
  void end() {
    pool_.stop();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
      ended_ = true;
    }
    for (auto& thread : threads) thread.join();
  }

  void post(std::unique_ptr<detail::PoolJob> job) {
    {
      std::lock_guard lock(mutex_);
      // Every job is counted from its post to its end, so a count above the
      // threads means none of them is free for this one.
      if (++jobs_ > threads_.size() && threads_.size() < limit_ && !ended_) {
        threads_.emplace_back([this] { pool_.attach(); });
      }
    }
    auto run = [this, job = std::move(job)]() mutable {
      job->run();
      {
        std::lock_guard lock(mutex_);
        --jobs_;
      }
      job->after();
    };
    asio::post(pool_, std::move(run));
  }

 private:
  const std::size_t limit_;
  asio::thread_pool pool_{0};
  std::mutex mutex_;
  std::size_t jobs_ = 0;
  std::vector<std::thread> threads_;
  bool ended_ = false;
};

// OpenSSL registers its exit handler, which tears the library down, when it
// is first set up; a job still inside it then is refused or crashes, and a
// thread that ends later leaves its state behind. So the pool's threads end
// before that handler runs (core/process/exit_order.hpp): a program linked
// with OpenSSL sets it up here, before the pool's own exit handler is
// registered; one that gets it with libcurl, opened on demand (the terminal
// program never maps it otherwise), registers the pool's end again after
// libcurl's set-up. The pool looks the library up rather than linking it.
// (An empty set of options would register nothing; the fork handlers are the
// cheapest other: the error texts cost a run that never needs them 1.5 MiB
// and a millisecond.)
void set_up_linked_openssl() {
  if (auto init = reinterpret_cast<decltype(&OPENSSL_init_crypto)>(dlsym(RTLD_DEFAULT, "OPENSSL_init_crypto"))) {
    (void)init(OPENSSL_INIT_ATFORK, nullptr);
  }
}

// Never destroyed: it is ended by exit handlers, the last of which may run
// after a static's destructor would have.
GrowingPool* pool_instance = nullptr;

void end_pool() { pool_instance->end(); }

GrowingPool& blocking_pool() {
  static GrowingPool& pool = []() -> GrowingPool& {
    set_up_linked_openssl();
    // Child-process waits sit here too, so leave room beyond the core count.
    pool_instance = new GrowingPool(std::max(8u, 2 * std::thread::hardware_concurrency()));
    core::exit_order::set_thread_ender(end_pool);
    (void)std::atexit(end_pool);
    return *pool_instance;
  }();
  return pool;
}

}  // namespace

namespace detail {

void post_job(std::unique_ptr<PoolJob> job) { blocking_pool().post(std::move(job)); }

namespace {

// Runs the job and destroys it (whatever it holds may block to end), so it is
// gone before the caller resumes. The failure to hand back, if any.
std::exception_ptr run_to_end(std::unique_ptr<PoolJob> job, Failures failures) {
  std::exception_ptr failure;
  try {
    job->run();
  } catch (const core::TamsuError&) {
    failure = std::current_exception();
  } catch (const core::IoError&) {
    failure = std::current_exception();
  } catch (...) {
    failure = failures == Failures::AsThrown
                  ? std::current_exception()
                  : std::make_exception_ptr(core::IoError(core::IoError::Kind::Other, "background task failed"));
  }
  job.reset();
  return failure;
}

// The awaiting coroutine may end, and its io_context with it, as soon as its
// completion has run, while the pool thread is still unwinding. So the claim
// that keeps the caller's loop from running dry while the job runs travels
// inside the completion and ends on the caller's side; the pool keeps only an
// untracked copy of the caller's executor to post through, whose end does not
// reach into the loop.
template <class Handler>
class Hop final : public PoolJob {
 public:
  Hop(Handler handler, std::unique_ptr<PoolJob> job, Failures failures)
      : handler_(std::move(handler)), job_(std::move(job)), failures_(failures) {
    home_ = asio::get_associated_executor(handler_);
    claim_ = asio::prefer(home_, asio::execution::outstanding_work.tracked);
    home_ = asio::prefer(home_, asio::execution::outstanding_work.untracked);
  }
  void run() override { failure_ = run_to_end(std::move(job_), failures_); }
  // Once the pool counts the job as done, so a caller that posts its next job
  // at once finds the thread free.
  void after() override {
    auto resume = [handler = std::move(handler_), claim = std::move(claim_), failure = failure_]() mutable {
      std::move(handler)(failure);
    };
    asio::post(home_, std::move(resume));
  }

 private:
  Handler handler_;
  asio::any_io_executor home_;
  asio::any_io_executor claim_;
  std::unique_ptr<PoolJob> job_;
  Failures failures_;
  std::exception_ptr failure_;
};

struct StartOnPool {
  template <class Handler>
  void operator()(Handler handler, std::optional<asio::any_io_executor> target, std::unique_ptr<PoolJob> job,
                  Failures failures) const {
    auto hop = std::make_unique<Hop<Handler>>(std::move(handler), std::move(job), failures);
    if (!target) {
      post_job(std::move(hop));
      return;
    }
    auto on_target = [hop = std::move(hop)] {
      hop->run();
      hop->after();
    };
    asio::post(*target, std::move(on_target));
  }
};

}  // namespace

asio::awaitable<void> run_job_on(std::optional<asio::any_io_executor> executor, std::unique_ptr<PoolJob> job,
                                 Failures failures) {
  auto hop = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      StartOnPool{}, asio::use_awaitable, std::move(executor), std::move(job), failures);
  co_await std::move(hop);
}

}  // namespace detail

}  // namespace tamsu::tools

#include "tamsu/tools/blocking.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/process/exit_order.hpp"

namespace tamsu::tools {

namespace {

constexpr std::chrono::milliseconds kIdleSpell{5000};

// A pool that starts with no thread and gains one whenever a job comes while
// every thread it has is busy. A print-mode run needs two or three, and each
// idle thread would cost a stack, a malloc cache and a share of every
// address-space change (the kernel flushes each CPU a thread ran on). A
// burst (the window's first requests, a tool's children) leaves its threads
// behind, so a thread idle for a whole spell ends; the thread that went idle
// last takes the next job, so a steady trickle keeps one thread and lets the
// others' spells run out.
class GrowingPool {
 public:
  explicit GrowingPool(std::size_t limit) : limit_(limit) {}
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  // Lets the running jobs finish and ends every thread; a later call finds
  // none left, and no job is taken after the first.
  void end() {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      threads.swap(threads_);
      if (last_ended_.joinable()) threads.push_back(std::move(last_ended_));
      for (Worker* idle : idle_) idle->wake.notify_one();
    }
    for (auto& thread : threads) thread.join();
  }

  void post(std::unique_ptr<detail::PoolJob> job) {
    std::lock_guard lock(mutex_);
    if (!ended_ && !idle_.empty()) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      worker->job = std::move(job);
      worker->wake.notify_one();
    } else if (!ended_ && threads_.size() < limit_) {
      // The thread's own place in the list is set before it can read it.
      auto place = threads_.emplace(threads_.end());
      try {
        *place = std::thread([this, place, first = std::move(job)]() mutable { work(place, std::move(first)); });
      } catch (...) {
        threads_.erase(place);
        throw;
      }
    } else {
      // Taken by the next thread that is done; after the end, never.
      queue_.push_back(std::move(job));
    }
  }

  void set_idle_spell(std::chrono::milliseconds spell) {
    std::lock_guard lock(mutex_);
    spell_ = spell;
    for (Worker* idle : idle_) idle->wake.notify_one();
  }

 private:
  struct Worker {
    std::condition_variable wake;
    std::unique_ptr<detail::PoolJob> job;
  };

  void work(std::list<std::thread>::iterator place, std::unique_ptr<detail::PoolJob> job) {
    (void)pthread_setname_np(pthread_self(), "blocking pool");
    Worker self;
    std::unique_lock lock(mutex_);
    for (;;) {
      lock.unlock();
      job->run();
      lock.lock();
      // Free before the caller hears of the job, so a caller that posts its
      // next job at once finds this thread for it.
      std::unique_ptr<detail::PoolJob> done = std::move(job);
      if (!ended_ && !queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      } else if (!ended_) {
        idle_.push_back(&self);
      }
      lock.unlock();
      done->after();
      done.reset();
      lock.lock();
      if (!job) {
        // The spell is read again on each wake, so a shorter one set meanwhile counts at once.
        const auto idle_since = std::chrono::steady_clock::now();
        while (!self.job && !ended_ && std::chrono::steady_clock::now() < idle_since + spell_)
          self.wake.wait_until(lock, idle_since + spell_);
        std::erase(idle_, &self);  // unless a post took it
        job = std::move(self.job);
      }
      if (ended_) {
        // end() joins this thread; a job handed to it stays untaken, as a queued one does.
        if (job) queue_.push_back(std::move(job));
        return;
      }
      if (!job) break;
    }
    // The idle spell ran out: this thread leaves the list and joins the one
    // that left before it, so at most one ended thread is left to join.
    std::thread before = std::move(last_ended_);
    last_ended_ = std::move(*place);
    threads_.erase(place);
    lock.unlock();
    if (before.joinable()) before.join();
  }

  const std::size_t limit_;
  std::chrono::milliseconds spell_{kIdleSpell};
  std::mutex mutex_;
  std::list<std::thread> threads_;
  std::vector<Worker*> idle_;  // the one that went idle last at the back
  std::deque<std::unique_ptr<detail::PoolJob>> queue_;
  std::thread last_ended_;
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

void set_idle_spell(std::chrono::milliseconds spell) { blocking_pool().set_idle_spell(spell); }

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

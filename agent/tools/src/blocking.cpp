#include "tamsu/tools/blocking.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include "tamsu/core/error.hpp"

namespace tamsu::tools {

asio::thread_pool& blocking_pool() {
  // OpenSSL (libcurl's, often first set going by a job here) frees a thread's
  // state when the thread ends, but only until its exit handler has torn the
  // library down. Set up before the pool, that handler runs after the pool's
  // destructor has ended every thread: no thread's state is lost, and no job
  // is still using the library when it goes. (Its error texts are what the
  // library loads first anyway; an empty set of options would do nothing.)
  static const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  (void)openssl_ready;
  // Child-process waits sit here too, so leave room beyond the core count.
  static asio::thread_pool pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

namespace detail {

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
struct StartOnPool {
  template <class Handler>
  void operator()(Handler handler, asio::any_io_executor target, std::unique_ptr<PoolJob> job,
                  Failures failures) const {
    asio::any_io_executor home = asio::get_associated_executor(handler);
    asio::any_io_executor claim = asio::prefer(home, asio::execution::outstanding_work.tracked);
    home = asio::prefer(home, asio::execution::outstanding_work.untracked);
    auto on_pool = [handler = std::move(handler), home = std::move(home), claim = std::move(claim),
                    job = std::move(job), failures]() mutable {
      std::exception_ptr failure = run_to_end(std::move(job), failures);
      auto resume = [handler = std::move(handler), claim = std::move(claim), failure]() mutable {
        std::move(handler)(failure);
      };
      asio::post(home, std::move(resume));
    };
    asio::post(target, std::move(on_pool));
  }
};

}  // namespace

asio::awaitable<void> run_job_on(std::optional<asio::any_io_executor> executor, std::unique_ptr<PoolJob> job,
                                 Failures failures) {
  asio::any_io_executor target = executor ? std::move(*executor) : blocking_pool().get_executor();
  auto hop = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      StartOnPool{}, asio::use_awaitable, std::move(target), std::move(job), failures);
  co_await std::move(hop);
}

}  // namespace detail

}  // namespace tamsu::tools

#include "tamsu/tools/blocking.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/error.hpp"

namespace tamsu::tools {

asio::thread_pool& blocking_pool() {
  // Child-process waits sit here too, so leave room beyond the core count.
  static asio::thread_pool pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

namespace detail {

namespace {

// A coroutine function rather than a capturing coroutine lambda: the job is
// a parameter, so it lives in the coroutine frame itself. It is destroyed on
// the pool before the caller resumes, as whatever it holds may block to end.
asio::awaitable<void> pool_side(std::unique_ptr<PoolJob> job, Failures failures) {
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
  if (failure) std::rethrow_exception(failure);
  co_return;
}

}  // namespace

asio::awaitable<void> run_job_on(std::optional<asio::any_io_executor> executor, std::unique_ptr<PoolJob> job,
                                 Failures failures) {
  asio::any_io_executor target = executor ? std::move(*executor) : blocking_pool().get_executor();
  co_await asio::co_spawn(target, pool_side(std::move(job), failures), asio::use_awaitable);
}

}  // namespace detail

}  // namespace tamsu::tools

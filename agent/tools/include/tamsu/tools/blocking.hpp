#pragma once
// Blocking work (file system, child processes) runs on one process-wide
// thread pool, so the asynchronous workers are never held. The awaiting
// coroutine resumes on its own executor with the job's value, or with the
// exception the job threw.

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tamsu::tools {

namespace detail {

// A job with its type erased, so that the pool hop itself is compiled once.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() = 0;
  // Runs on the pool after `run`, once the job no longer counts as busy.
  virtual void after() {}
};

void post_job(std::unique_ptr<PoolJob> job);

// How long a pool thread with no job waits for one before it ends (5 s); a
// test shortens it.
void set_idle_spell(std::chrono::milliseconds spell);

template <class F>
class PostedJob final : public PoolJob {
 public:
  explicit PostedJob(F job) : job_(std::move(job)) {}
  void run() override { job_(); }

 private:
  F job_;
};

// Keeps the job's value in the awaiting coroutine's frame, which outlives the job.
template <class F, class R>
class PoolJobFor final : public PoolJob {
 public:
  PoolJobFor(F job, std::optional<R>& result) : job_(std::move(job)), result_(result) {}
  void run() override { result_.emplace(job_()); }

 private:
  F job_;
  std::optional<R>& result_;
};

template <class F>
class PoolJobFor<F, void> final : public PoolJob {
 public:
  explicit PoolJobFor(F job) : job_(std::move(job)) {}
  void run() override { job_(); }

 private:
  F job_;
};

enum class Failures {
  CoreOnly,  // core::TamsuError and core::IoError pass; anything else becomes IoError
  AsThrown,  // every exception passes unchanged
};

// Runs the job on `executor` (the blocking pool's unless given) and destroys it
// there, then resumes on the caller's executor.
asio::awaitable<void> run_job_on(std::optional<asio::any_io_executor> executor, std::unique_ptr<PoolJob> job,
                                 Failures failures);

template <class F>
auto run_blocking_with(F job, Failures failures, std::optional<asio::any_io_executor> executor = std::nullopt)
    -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::unique_ptr<PoolJob> erased = std::make_unique<PoolJobFor<F, void>>(std::move(job));
    co_await run_job_on(std::move(executor), std::move(erased), failures);
  } else {
    std::optional<R> result;
    std::unique_ptr<PoolJob> erased = std::make_unique<PoolJobFor<F, R>>(std::move(job), result);
    co_await run_job_on(std::move(executor), std::move(erased), failures);
    co_return std::move(*result);
  }
}

}  // namespace detail

// The process-wide blocking pool, created on first use and ended (its threads
// joined) at exit. It starts no thread before a job needs one: a job posted
// while every thread is busy starts another, up to max(8, twice the cores);
// beyond that jobs wait their turn. A thread left without a job for 5 s ends.
// A job must not let an exception out (it would end the process).
template <class F>
void post_blocking(F job) {
  detail::post_job(std::make_unique<detail::PostedJob<F>>(std::move(job)));
}

// Runs `job` on the blocking pool. Pass a named job (g++ 12 destroys a lambda
// or aggregate temporary inside a co_await expression twice).
// A core::TamsuError or core::IoError thrown
// by the job passes through unchanged; any other exception is a failed job and
// arrives as IoError "background task failed".
template <class F>
auto run_blocking(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  return detail::run_blocking_with(std::move(job), detail::Failures::CoreOnly);
}

// The same, but every exception of the job arrives as it was thrown (a step
// whose caller reports its own error types).
template <class F>
auto run_blocking_as_thrown(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  return detail::run_blocking_with(std::move(job), detail::Failures::AsThrown);
}

}  // namespace tamsu::tools

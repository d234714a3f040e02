#pragma once
// Blocking work (file system, child processes) runs on one process-wide
// thread pool, so the asynchronous workers are never held. The awaiting
// coroutine resumes on its own executor with the job's value, or with the
// exception the job threw.

#include <exception>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/error.hpp"

namespace tamsu::tools {

// Created on first use; lives until the process ends.
asio::thread_pool& blocking_pool();

namespace detail {

// A coroutine function rather than a capturing coroutine lambda: the job is
// a parameter, so it lives in the coroutine frame itself.
template <class F>
auto blocking_job(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      job();
      co_return;
    } else {
      co_return job();
    }
  } catch (const core::TamsuError&) {
    throw;
  } catch (const core::IoError&) {
    throw;
  } catch (...) {
    throw core::IoError(core::IoError::Kind::Other, "background task failed");
  }
}

}  // namespace detail

// Runs `job` on the blocking pool. Pass a named job (g++ 12 destroys a lambda
// or aggregate temporary inside a co_await expression twice).
// A core::TamsuError or core::IoError thrown
// by the job passes through unchanged; any other exception is a failed job and
// arrives as IoError "background task failed".
template <class F>
auto run_blocking(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await asio::co_spawn(blocking_pool().get_executor(), detail::blocking_job(std::move(job)),
                                    asio::use_awaitable);
}

}  // namespace tamsu::tools

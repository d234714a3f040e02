#pragma once
// Runs a coroutine to its end on a context of its own. Work the coroutine
// hands to other threads (the blocking pool) posts back here, so the context
// is kept from running dry until the coroutine has finished.

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tamsu::testing {

// On a given context, for objects bound to it (a plugin host's pipes) that
// outlive one run; the context is restarted first.
template <class T>
T run_sync_on(asio::io_context& io, asio::awaitable<T> op) {
  io.restart();
  auto work = asio::make_work_guard(io);
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value.emplace(std::move(v));
    work.reset();
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void run_sync_on(asio::io_context& io, asio::awaitable<void> op) {
  io.restart();
  auto work = asio::make_work_guard(io);
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    error = e;
    work.reset();
  });
  io.run();
  if (error) std::rethrow_exception(error);
}

template <class T>
T run_sync(asio::awaitable<T> op) {
  asio::io_context io;
  return run_sync_on(io, std::move(op));
}

inline void run_sync(asio::awaitable<void> op) {
  asio::io_context io;
  run_sync_on(io, std::move(op));
}

}  // namespace tamsu::testing

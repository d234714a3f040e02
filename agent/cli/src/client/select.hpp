#pragma once
// Waiting on several unbounded channels at once without favouring any: the
// values already queued are taken starting at a random source, and only when
// none is ready does the wait race one readiness wait per open source, which
// takes nothing; the poll that follows takes the values.

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"

namespace tamsu::cli::client::detail {

inline std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<std::size_t>(rng() % n);
}

// A value, or the channel found closed (nullopt).
template <class T>
using Received = std::optional<T>;

// Never completes unless cancelled; stands in for a source no longer polled.
inline asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Completes once `rx` holds a value or is closed, taking nothing: values
// are taken only by `poll` after the race, so two sources that become ready
// together both keep theirs (a receive that lost the race would have taken
// its value with it).
template <class T>
asio::awaitable<void> ready_if(core::async::UnboundedReceiver<T>& rx, bool open) {
  if (!open) {
    co_await wait_forever();
    co_return;
  }
  co_await rx.ready();
}

// A ready value of `rx` (or its closed state) without waiting.
template <class T>
std::optional<Received<T>> poll(core::async::UnboundedReceiver<T>& rx, bool open) {
  if (!open) return std::nullopt;
  if (auto value = rx.try_receive()) return Received<T>(std::move(*value));
  if (rx.closed()) return Received<T>(std::nullopt);
  return std::nullopt;
}

}  // namespace tamsu::cli::client::detail

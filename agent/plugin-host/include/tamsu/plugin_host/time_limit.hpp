#pragma once
// Runs an asynchronous operation under a time limit, or until a token is
// cancelled.
//
// Asio's `||` waits for the first branch that succeeds, so a branch that
// fails early would be held until the timer fires; the operation is therefore
// wrapped so that it always succeeds, and its exception is rethrown here.
// The losing operation is cancelled and waited for, so it must end on Asio's
// cancellation (the host's pipe, channel and gate waits all do).

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/core/cancel.hpp"

namespace tamsu::plugin_host {

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct Caught {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<Caught<T>> catching(asio::awaitable<T> op) {
  Caught<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// The operation's outcome when it ends before `other`; else nullopt, and the
// operation is cancelled.
template <class T, class U>
asio::awaitable<std::optional<Stored<T>>> before(asio::awaitable<T> op, asio::awaitable<U> other) {
  using namespace asio::experimental::awaitable_operators;
  auto guarded = catching(std::move(op));
  auto first = co_await (std::move(guarded) || std::move(other));
  if (first.index() == 1) co_return std::nullopt;
  auto& caught = std::get<0>(first);
  if (caught.error) std::rethrow_exception(caught.error);
  co_return std::move(caught.value);
}

}  // namespace detail

// The operation's value (std::monostate for void), or nullopt when `limit`
// passed first; the operation is then cancelled. Its exception passes on.
template <class T>
asio::awaitable<std::optional<detail::Stored<T>>> with_time_limit(asio::awaitable<T> op,
                                                                  std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto raced = detail::before(std::move(op), std::move(expiry));
  co_return co_await std::move(raced);
}

// The operation's value (std::monostate for void), or nullopt when `cancel`
// fired first (or had fired already); the operation is then cancelled. Its
// exception passes on.
template <class T>
asio::awaitable<std::optional<detail::Stored<T>>> unless_cancelled(asio::awaitable<T> op,
                                                                   core::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return std::nullopt;
  auto [sender, receiver] = core::async::make_unbounded_channel<bool>();
  auto wake = [sender = std::move(sender)] { sender.send(true); };
  auto registration = cancel.on_cancel(std::move(wake));
  auto fired = receiver.receive();
  auto raced = detail::before(std::move(op), std::move(fired));
  co_return co_await std::move(raced);
}

}  // namespace tamsu::plugin_host

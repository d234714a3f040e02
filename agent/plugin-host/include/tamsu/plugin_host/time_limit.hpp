#pragma once
// Runs an asynchronous operation under a time limit.
//
// Asio's `||` waits for the first branch that succeeds, so a branch that
// fails early would be held until the timer fires; the operation is therefore
// wrapped so that it always succeeds, and its exception is rethrown here.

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

}  // namespace detail

// The operation's value (std::monostate for void), or nullopt when `limit`
// passed first; the operation is then cancelled. Its exception passes on.
template <class T>
asio::awaitable<std::optional<detail::Stored<T>>> with_time_limit(asio::awaitable<T> op,
                                                                  std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto guarded = detail::catching(std::move(op));
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(guarded) || std::move(expiry));
  if (first.index() == 1) co_return std::nullopt;
  auto& caught = std::get<0>(first);
  if (caught.error) std::rethrow_exception(caught.error);
  co_return std::move(caught.value);
}

}  // namespace tamsu::plugin_host

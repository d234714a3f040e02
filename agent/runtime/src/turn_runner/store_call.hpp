#pragma once
// A group of store calls on the turn's shared connection: the permit taken,
// the calls run on the blocking pool, the permit given back, also on error.
// Every failure arrives as core::TamsuError (Database kind for the store's
// own errors), so the turn tells a storing error from a crash.

#include <exception>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/session/shared_connection.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::turn_runner::detail {

template <class F>
auto store_call(const session::SessionConnection& conn, F calls)
    -> asio::awaitable<std::invoke_result_t<F&, session::sqlite::Connection&>> {
  auto guard = co_await conn->lock();
  auto job = [&c = guard.conn(), &calls]() -> std::invoke_result_t<F&, session::sqlite::Connection&> {
    try {
      return calls(c);
    } catch (const core::TamsuError&) {
      throw;
    } catch (const std::exception& e) {
      throw core::TamsuError::database(e.what());
    }
  };
  co_return co_await tools::run_blocking(std::move(job));
}

// The text of a failed step, or none.
template <class Awaitable>
asio::awaitable<std::optional<std::string>> failure_of(Awaitable step) {
  std::optional<std::string> failure;
  try {
    co_await std::move(step);
  } catch (const core::TamsuError& e) {
    failure = e.display();
  }
  co_return failure;
}

}  // namespace tamsu::runtime::turn_runner::detail

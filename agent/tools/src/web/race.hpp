#pragma once
// Waits for a blocking job, the cancellation of a token or a deadline,
// whichever comes first. The job runs on the blocking pool; when the wait
// ends early the job is left to finish there and its result is dropped, so
// the caller is never held by work that cannot be interrupted (a name
// lookup, a transfer winding down).

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::tools::detail {

enum class RaceEnd { Done, Cancelled, TimedOut };

template <class R>
struct RaceResult {
  RaceEnd end = RaceEnd::Done;
  std::optional<R> value;  // set when the job returned
};

// A job that throws passes its exception on when it finishes first.
template <class F>
auto race_blocking(F job, core::CancellationToken cancel,
                   std::optional<std::chrono::steady_clock::time_point> deadline)
    -> asio::awaitable<RaceResult<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : channel(ex, 4) {}
    std::mutex mutex;
    std::optional<R> value;
    std::exception_ptr error;
    Channel channel;
  };

  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  asio::post(blocking_pool(), [shared, job = std::move(job)]() mutable {
    try {
      R v = job();
      std::lock_guard lock(shared->mutex);
      shared->value.emplace(std::move(v));
    } catch (...) {
      std::lock_guard lock(shared->mutex);
      shared->error = std::current_exception();
    }
    shared->channel.try_send(asio::error_code{}, 0);
  });
  auto registration = cancel.on_cancel([shared] { shared->channel.try_send(asio::error_code{}, 1); });

  RaceResult<R> out;
  int signal = 0;
  if (deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, *deadline);
    auto receive = shared->channel.async_receive(asio::use_awaitable);
    auto expire = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(receive) || std::move(expire));
    if (first.index() == 0) {
      signal = std::get<0>(first);
    } else {
      out.end = RaceEnd::TimedOut;
      co_return out;
    }
  } else {
    signal = co_await shared->channel.async_receive(asio::use_awaitable);
  }
  if (signal == 1) {
    out.end = RaceEnd::Cancelled;
    co_return out;
  }
  std::lock_guard lock(shared->mutex);
  if (shared->error) std::rethrow_exception(shared->error);
  out.value = std::move(shared->value);
  co_return out;
}

}  // namespace tamsu::tools::detail

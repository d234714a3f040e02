/*
 * Races a timer against a channel that the cancellation callback writes to, and tells which of the
 * two ended the wait.
 */
#include "wait.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"

namespace tamsu::runtime::turn_runner::detail {

asio::awaitable<bool> sleep_unless_cancelled(std::chrono::milliseconds delay, const core::CancellationToken& cancel) {
  using namespace asio::experimental::awaitable_operators;
  // An already cancelled turn returns without starting a timer.
  if (cancel.is_cancelled()) co_return true;
  auto [sender, receiver] = core::async::make_unbounded_channel<bool>();
  auto wake = [sender = std::move(sender)] { sender.send(true); };
  auto registration = cancel.on_cancel(std::move(wake));
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto woken = receiver.receive();
  auto elapse = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(woken) || std::move(elapse));
  // The token is asked again, as a cancellation may come just when the timer wins.
  co_return first.index() == 0 || cancel.is_cancelled();
}

}  // namespace tamsu::runtime::turn_runner::detail

#pragma once
// Calling a host callback while the call's cancellation token is watched.
// When the token fires first the wait ends at once and the pending host
// operation is asked to stop at its next suspension (its result, if it
// still comes, is dropped).

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::detail {

// Keeps the callable alive for as long as its operation runs.
template <class Request, class Response>
asio::awaitable<Response> call_host(HostCallback<Request, Response> callback, Request request) {
  auto op = (*callback)(std::move(request));
  co_return co_await std::move(op);
}

// The host's answer, or nothing when `cancel` fired first. A failure of the
// host passes through unchanged.
template <class Request, class Response>
asio::awaitable<std::optional<Response>> call_host_unless_cancelled(HostCallback<Request, Response> callback,
                                                                    Request request, core::CancellationToken cancel) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : channel(ex, 4) {}
    std::mutex mutex;
    std::optional<Response> value;
    std::exception_ptr error;
    asio::cancellation_signal signal;
    Channel channel;
  };

  if (cancel.is_cancelled()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto shared = std::make_shared<Shared>(executor);
  auto op = call_host<Request, Response>(std::move(callback), std::move(request));
  auto done = [shared](std::exception_ptr error, Response value) {
    {
      std::lock_guard lock(shared->mutex);
      if (error) {
        shared->error = error;
      } else {
        shared->value.emplace(std::move(value));
      }
    }
    shared->channel.try_send(asio::error_code{}, 0);
  };
  asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(shared->signal.slot(), std::move(done)));
  auto registration = cancel.on_cancel([shared] { shared->channel.try_send(asio::error_code{}, 1); });

  int signal = co_await shared->channel.async_receive(asio::use_awaitable);
  if (signal == 1) {
    asio::post(strand, [shared] { shared->signal.emit(asio::cancellation_type::terminal); });
    co_return std::nullopt;
  }
  std::lock_guard lock(shared->mutex);
  if (shared->error) std::rethrow_exception(shared->error);
  co_return std::move(shared->value);
}

}  // namespace tamsu::tools::detail

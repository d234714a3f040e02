#pragma once
// Calling a host callback while the call's cancellation token is watched.
// When the token fires first the wait ends at once and the pending host
// operation is asked to stop at its next suspension (its result, if it
// still comes, is dropped).

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/tools/race.hpp"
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
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  // Held by the operation's completion too, so the slot's signal outlives it.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto op = call_host<Request, Response>(std::move(callback), std::move(request));
  auto start = [&op, strand, signal](const std::shared_ptr<RaceGate<Response>>& gate) {
    auto done = [gate, signal](std::exception_ptr error, Response value) {
      if (error) {
        gate->deliver_error(error);
      } else {
        gate->deliver(std::move(value));
      }
    };
    asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  };
  auto outcome = co_await race<Response>(std::move(start), std::move(cancel), std::nullopt);
  if (outcome.end != RaceEnd::Done) {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    co_return std::nullopt;
  }
  co_return std::move(outcome.value);
}

}  // namespace tamsu::tools::detail

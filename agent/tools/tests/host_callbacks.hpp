#pragma once
// Host callbacks for tests: a plain function turned into the shared
// asynchronous callback a front end installs, and one that never answers.

#include <functional>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::testing {

template <class Request, class Response>
HostCallback<Request, Response> host_callback(std::function<Response(Request)> answer) {
  return std::make_shared<const std::function<asio::awaitable<Response>(Request)>>(
      [answer = std::move(answer)](Request request) -> asio::awaitable<Response> {
        co_return answer(std::move(request));
      });
}

// Waits (up to an hour) before answering; `stopped` is set when the wait is
// ended by cancellation of the operation.
template <class Request, class Response>
HostCallback<Request, Response> hanging_callback(std::shared_ptr<bool> stopped) {
  return std::make_shared<const std::function<asio::awaitable<Response>(Request)>>(
      [stopped](Request) -> asio::awaitable<Response> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        try {
          co_await timer.async_wait(asio::use_awaitable);
        } catch (...) {
          *stopped = true;
          throw;
        }
        co_return Response{};
      });
}

}  // namespace tamsu::tools::testing

#pragma once
// Runs a blocking credential step (a token request, a store write) on the
// blocking pool and hands its value or its exception, whatever the type, back
// to the awaiting flow: a sign-in reports the OAuthError or AuthStoreError
// itself, not the pool's generic failure.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "tamsu/tools/blocking.hpp"

namespace tamsu::cli::oauth::detail {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F job) {
  using T = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<T>) {
    auto wrapped = [job = std::move(job)]() mutable -> std::exception_ptr {
      try {
        job();
        return nullptr;
      } catch (...) {
        return std::current_exception();
      }
    };
    std::exception_ptr error = co_await tools::run_blocking(std::move(wrapped));
    if (error) std::rethrow_exception(error);
  } else {
    auto wrapped = [job = std::move(job)]() mutable -> std::pair<std::optional<T>, std::exception_ptr> {
      try {
        return {job(), nullptr};
      } catch (...) {
        return {std::nullopt, std::current_exception()};
      }
    };
    auto [value, error] = co_await tools::run_blocking(std::move(wrapped));
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }
}

}  // namespace tamsu::cli::oauth::detail

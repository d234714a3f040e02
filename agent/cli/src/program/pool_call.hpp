#pragma once
// A blocking step of the program on the blocking pool, its own exception
// handed back as it was thrown (the pool alone would turn anything but the
// core errors into a generic failure).

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "tamsu/tools/blocking.hpp"

namespace tamsu::cli::program {

template <class F>
auto on_pool(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<T>) {
    auto guarded = [job = std::move(job)]() mutable -> std::exception_ptr {
      try {
        job();
        return nullptr;
      } catch (...) {
        return std::current_exception();
      }
    };
    std::exception_ptr error = co_await tools::run_blocking(std::move(guarded));
    if (error) std::rethrow_exception(error);
  } else {
    auto guarded = [job = std::move(job)]() mutable -> std::pair<std::optional<T>, std::exception_ptr> {
      try {
        return {job(), nullptr};
      } catch (...) {
        return {std::nullopt, std::current_exception()};
      }
    };
    auto result = co_await tools::run_blocking(std::move(guarded));
    if (result.second) std::rethrow_exception(result.second);
    co_return std::move(*result.first);
  }
}

}  // namespace tamsu::cli::program

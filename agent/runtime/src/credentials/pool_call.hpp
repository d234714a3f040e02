#pragma once
// Runs a blocking credential step (a token request, a store write) on the
// blocking pool and hands its value or its exception, whatever the type, back
// to the awaiting flow: a sign-in reports the OAuthError or AuthStoreError
// itself, not the pool's generic failure.

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::oauth::detail {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F job) {
  return tools::run_blocking_as_thrown(std::move(job));
}

}  // namespace tamsu::runtime::oauth::detail

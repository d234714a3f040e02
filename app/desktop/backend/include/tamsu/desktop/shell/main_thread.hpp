#pragma once
// Awaiting work on the main thread from a task of the runtime: the step is
// posted to the main thread and the task resumes on its own executor with
// the step's value, or with nothing when the main loop dropped the step
// without running it (it has ended).

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/shell/app.hpp"

namespace tamsu::desktop::shell {

namespace detail {
// Posts `step` to `main`; true once it ran, false when it was dropped unrun.
asio::awaitable<bool> run_on_main_erased(MainThread& main, std::function<void()> step);
}  // namespace detail

template <class F>
auto run_on_main(MainThread& main, F step) -> asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a main-thread step answers with a value");
  std::optional<R> result;
  std::function<void()> erased = [&result, step = std::move(step)]() mutable { result.emplace(step()); };
  const bool ran = co_await detail::run_on_main_erased(main, std::move(erased));
  if (!ran) co_return std::nullopt;
  co_return result;
}

}  // namespace tamsu::desktop::shell

#pragma once
// The one retry loop through which every provider client obtains its HTTP
// response. It repeats an attempt while the failure is retryable, waits with
// exponential back-off or the server's requested delay, gives up when the
// server asks for too long a wait, stops at once on cancellation and reports
// its progress to the optional retry callback. Reading the streamed body is
// not part of it: once any event has been produced nothing is repeated.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tamsu/core/cancel.hpp"
#include "tamsu/provider/error.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::provider {

struct RetrySettings {
  std::uint32_t max_attempts = 1;   // 0 counts as 1
  std::uint64_t base_delay_ms = 0;  // first back-off delay
  std::uint64_t max_delay_ms = 0;   // longest accepted wait; 0 = no limit
};

RetrySettings retry_settings(const RequestOptions& options);

// The back-off after the failure of attempt index `index` (0-based): the base
// times 2^index, saturating, and at most `max_delay_ms` when that is set.
std::uint64_t backoff_delay_ms(const RetrySettings& settings, std::uint32_t index);

// "500ms", "2s", "1.5s".
std::string format_delay(std::uint64_t ms);

namespace detail {
// Runs attempts until one succeeds (returns none) or the loop gives up.
std::optional<ProviderError> run_retry(const RetrySettings& settings, const core::CancellationToken& cancel,
                                       const RetryCallback& on_retry,
                                       const std::function<std::optional<ProviderError>()>& attempt);
}  // namespace detail

// `attempt` builds and sends a fresh request each time it is called and
// returns std::variant<Response, ProviderError>.
template <class Attempt>
auto with_retry(const RetrySettings& settings, const core::CancellationToken& cancel, const RetryCallback& on_retry,
                Attempt&& attempt) -> decltype(attempt()) {
  using Result = decltype(attempt());
  using Response = std::variant_alternative_t<0, Result>;
  std::optional<Response> response;
  auto error = detail::run_retry(settings, cancel, on_retry, [&]() -> std::optional<ProviderError> {
    Result r = attempt();
    if (r.index() == 0) {
      response.emplace(std::get<0>(std::move(r)));
      return std::nullopt;
    }
    return std::get<1>(std::move(r));
  });
  if (error) return Result(std::in_place_index<1>, std::move(*error));
  return Result(std::in_place_index<0>, std::move(*response));
}

}  // namespace tamsu::provider

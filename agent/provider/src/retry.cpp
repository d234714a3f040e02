/*
 * Runs a provider call until it succeeds, fails for good, is cancelled or uses up its attempts,
 * waiting between tries. The wait is the one the error asks for, or else an exponential backoff. A
 * callback hears Retrying before each wait and Finished at the end, but a first attempt that
 * succeeds, or fails with an error that is not retryable, sends no event.
 */
#include "tamsu/provider/retry.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <spdlog/spdlog.h>

#include "tamsu/core/log.hpp"

namespace tamsu::provider {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Longest single wait handed to the clock; beyond it the time arithmetic of
// the steady clock would overflow. Still far longer than anyone waits.
constexpr std::uint64_t kLongestSleepMs = 50ull * 365 * 24 * 3600 * 1000;

std::shared_ptr<spdlog::logger> retry_logger() {
  static constexpr const char* kName = "tamsu_provider::retry";
  return core::log::module_logger(kName);
}

// Rounds up, so 1500 gives 2. Adding 999 before dividing would overflow near the top of the range.
std::uint64_t ceil_seconds(std::uint64_t ms) { return ms / 1000 + (ms % 1000 != 0 ? 1 : 0); }

void notify(const RetryCallback& cb, ProviderRetryEvent event) {
  if (cb) cb(std::move(event));
}

// Sends the closing event and makes the error together, so that every cancelled exit of run_retry
// reports itself.
ProviderError cancelled(const RetryCallback& cb, std::uint32_t attempt, const char* message) {
  notify(cb, retry_events::Finished{std::string(message), attempt, false});
  return ProviderError::cancelled();
}

}  // namespace

RetrySettings retry_settings(const RequestOptions& options) {
  return RetrySettings{options.max_attempts, options.base_delay_ms, options.max_delay_ms};
}

// Doubles the base delay with each index and stops at the largest value instead of wrapping
// around. Shifting by 64 or more is undefined, hence the index test, and a zero base is handled
// before it could become a divisor. With base 500, index 3 gives 4000, or 3000 under a maximum of
// 3000; a maximum of 0 means no limit.
std::uint64_t backoff_delay_ms(const RetrySettings& settings, std::uint32_t index) {
  std::uint64_t factor = index >= 64 ? kMaxU64 : (std::uint64_t{1} << index);
  std::uint64_t delay = settings.base_delay_ms == 0                 ? 0
                        : factor > kMaxU64 / settings.base_delay_ms ? kMaxU64
                                                                    : settings.base_delay_ms * factor;
  // A configured maximum bounds every wait, the computed ones included.
  if (settings.max_delay_ms != 0) delay = std::min(delay, settings.max_delay_ms);
  return delay;
}

std::string format_delay(std::uint64_t ms) {
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (std::uint64_t frac = ms % 1000) {
    std::string digits = std::to_string(frac);
    // The fraction is padded to three digits before trailing zeros go: 2050 leaves 50, then "050",
    // then "05", giving "2.05s". Without the padding it would read "2.5s".
    digits.insert(0, 3 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

namespace detail {

std::optional<ProviderError> run_retry(const RetrySettings& settings, const core::CancellationToken& cancel,
                                       const RetryCallback& on_retry,
                                       const std::function<std::optional<ProviderError>()>& attempt) {
  // A setting of zero still makes one attempt.
  const std::uint32_t attempts = std::max<std::uint32_t>(settings.max_attempts, 1);
  std::optional<ProviderError> last_error;
  std::uint32_t last_attempt = 0;

  for (std::uint32_t i = 0; i < attempts; ++i) {
    const std::uint32_t n = i + 1;
    last_attempt = n;
    if (cancel.is_cancelled()) return cancelled(on_retry, n, "Request cancelled");
    std::optional<ProviderError> failure = attempt();
    // The attempt observes the token itself; whatever it returned, a fired
    // token means the request was cancelled.
    if (cancel.is_cancelled() || (failure && failure->is_cancelled())) {
      return cancelled(on_retry, n, "Request cancelled");
    }
    if (!failure) {
      if (i > 0) notify(on_retry, retry_events::Finished{std::nullopt, n, true});
      return std::nullopt;
    }

    std::string message = failure->display();
    if (!failure->is_retryable()) {
      if (i > 0) notify(on_retry, retry_events::Finished{message, n, false});
      return failure;
    }
    // No wait follows the last attempt; the shared ending below reports the failure.
    if (n == attempts) {
      last_error = std::move(failure);
      break;
    }

    std::uint64_t delay;
    if (auto requested = failure->retry_after_ms()) {
      // A longer wait than allowed ends the retries. Shortening it would mean asking again before
      // the time the provider named.
      if (settings.max_delay_ms != 0 && *requested > settings.max_delay_ms) {
        retry_logger()->warn("Provider requested {}s retry delay, above configured maximum {}s",
                             ceil_seconds(*requested), ceil_seconds(settings.max_delay_ms));
        notify(on_retry, retry_events::Finished{message, n, false});
        return failure;
      }
      delay = *requested;
    } else {
      delay = backoff_delay_ms(settings, i);
    }

    retry_logger()->warn("Provider request failed (attempt {}), retrying in {}", n, format_delay(delay));
    notify(on_retry, retry_events::Retrying{message, delay, n, attempts});
    // The cap has to come before the cast, as a huge unsigned delay would turn negative. The event
    // above still carries the uncapped delay.
    auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(delay, kLongestSleepMs)));
    if (!core::sleep_for(wait, cancel)) return cancelled(on_retry, n, "Retry cancelled");
    last_error = std::move(failure);
  }

  ProviderError error =
      last_error ? std::move(*last_error) : ProviderError::other("No provider attempts were made", false);
  notify(on_retry, retry_events::Finished{error.display(), last_attempt, false});
  return error;
}

}  // namespace detail

}  // namespace tamsu::provider

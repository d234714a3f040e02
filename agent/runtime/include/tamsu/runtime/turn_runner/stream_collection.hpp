#pragma once
// Sending a round's request and collecting its streamed answer, sent again
// while the failure allows. Every piece is forwarded to the front end as it
// arrives. Three guards: one request at a time per local model server
// (across processes), a silence limit on such servers, and a stop for a
// stream that keeps producing blank tool arguments.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/provider/provider.hpp"
#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/runtime/turn_event.hpp"

namespace tamsu::runtime::turn_runner {

// One request's answer as it arrived.
struct StreamCollection {
  std::optional<std::int64_t> first_output_at;  // ms since the Unix epoch
  std::optional<std::int64_t> first_text_at;
  // In order; a run of pieces of one text, thinking or call's arguments is one event.
  std::vector<provider::StreamEvent> events;
  // The text of the last stream error that is a context overflow.
  std::optional<std::string> context_overflow;
  // The stream was cut short by cancellation.
  bool drained = false;
};

// A failed request's text; its Error event has been sent already.
using StreamOutcome = std::variant<StreamCollection, TurnFailure>;

inline constexpr std::string_view kRunawayToolArguments =
    "The model kept generating empty tool arguments. The request was stopped; please retry.";

// One request, handed to the provider. `silence_limit`: how long the stream
// may stay silent (none: no limit).
asio::awaitable<StreamOutcome> collect_stream_events(const TurnConfig& config, const TurnEventSender& events,
                                                     provider::CompletionRequest request,
                                                     std::optional<std::chrono::milliseconds> silence_limit);

// The attempts of one round: the credential check, the local model server
// lock held for each whole attempt (its silence limit the overload time-out,
// or `silence_override` when given), and the retries of a retryable stream
// error with their Retrying and RetryCleared events. A collection is also
// returned for a stream error that is not retried (with its Error sent).
asio::awaitable<StreamOutcome> collect_stream_events_with_retry(
    const TurnConfig& config, const TurnEventSender& events, const provider::CompletionRequest& request,
    std::optional<std::chrono::milliseconds> silence_override = std::nullopt);
// The same, the first attempt sending `first` and each retry the request
// `again` makes, so no copy of a long conversation waits beside the one sent.
asio::awaitable<StreamOutcome> collect_stream_events_with_retry(
    const TurnConfig& config, const TurnEventSender& events, provider::CompletionRequest first,
    std::function<provider::CompletionRequest()> again,
    std::optional<std::chrono::milliseconds> silence_override = std::nullopt);

}  // namespace tamsu::runtime::turn_runner

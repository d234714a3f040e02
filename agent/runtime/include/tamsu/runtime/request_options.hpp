#pragma once
// What the turn runner does around each provider request: the credential
// check, the per-call request options whose retry callback reports retries
// as turn events, the forwarding of stream events to the front end, and the
// choice of the stream error that decides whether a request is retried.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/provider/events.hpp"
#include "tamsu/provider/provider.hpp"
#include "tamsu/runtime/turn_event.hpp"

namespace tamsu::runtime::turn_runner {
struct TurnConfig;
}

namespace tamsu::runtime {

// Whether a request needs a credential: never for a loopback server; else
// exactly for the hosted providers xai, groq, openai, google, anthropic,
// openrouter and github-copilot (normalised ids).
bool provider_requires_credentials(std::string_view provider, std::string_view base_url);

// The sentence shown when that credential is missing; for OpenAI and
// Anthropic it depends on the stored active sign-in method.
std::string missing_credentials_message(std::string_view provider);

// Per-call options from the turn: credential, base URL, account id, headers,
// the turn's token, retry settings and a retry callback that sends the retry
// and retry-cleared turn events on its own copy of `events`.
provider::RequestOptions build_request_options(const turn_runner::TurnConfig& config,
                                               const turn_runner::TurnEventSender& events);

// Stream bookkeeping the caller owns across one attempt.
struct StreamForwardState {
  // The text of the last context-overflow error seen.
  std::optional<std::string> context_overflow;
  std::optional<std::int64_t> first_output_ms;  // ms since the Unix epoch, set once
  std::optional<std::int64_t> first_text_ms;
};

// Sends at most one turn event for `event` (a closed channel drops it) and
// updates `state`.
void forward_stream_event(const turn_runner::TurnEventSender& events, const provider::StreamEvent& event,
                          StreamForwardState& state);

// The first error of the stream that is not a context overflow.
std::optional<provider::ProviderError> first_stream_error(const std::vector<provider::StreamEvent>& events);

// Whether anything visible arrived before the first error.
bool stream_has_visible_output_before_error(const std::vector<provider::StreamEvent>& events);

}  // namespace tamsu::runtime

/*
 * Connects a turn's configuration and events with the provider layer. Before a request, the code
 * decides whether credentials are needed, words the message for missing ones and fills in the
 * request options. While the reply streams, forward_stream_event passes output on and notes
 * timings and context overflow in the caller's state. The last two functions judge the collected
 * events afterwards: which error to report, and whether output came before it.
 */
#include "tamsu/runtime/request_options.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/core/agent_loop/context_overflow.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/core/stamp.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/turn_config.hpp"

namespace tamsu::runtime {

namespace ev = turn_runner::events;
namespace pe = provider::events;

// The loopback test comes first, so even a hosted provider needs no credentials when its base URL
// points at this machine.
bool provider_requires_credentials(std::string_view provider, std::string_view base_url) {
  if (login::is_loopback_base_url(base_url)) return false;
  // A hosted provider of the table; a local server or an unknown provider may go without.
  const auto* meta = login::find_provider(login::normalize_provider_for_model_selection(provider));
  return meta != nullptr && !meta->local_base_url;
}

std::string missing_credentials_message(std::string_view provider) {
  const std::string normalized = login::normalize_provider_for_model_selection(provider);
  if (normalized == "openai") {
    // With OAuth active, the advice is to sign in again rather than to add a first credential.
    if (login::active_auth_method(normalized) == login::ProviderAuthMethod::OAuth) {
      return "ChatGPT OAuth credentials are not usable. Sign in to ChatGPT again, or switch this provider to an "
             "OpenAI API key.";
    }
    return "No OpenAI credentials are available. Add OPENAI_API_KEY or sign in with ChatGPT account access.";
  }
  if (normalized == "anthropic") {
    if (login::active_auth_method(normalized) == login::ProviderAuthMethod::OAuth) {
      return "Claude OAuth credentials are not usable. The saved Claude subscription token is expired or could not "
             "be refreshed; sign in to Claude again, or switch this provider to an Anthropic API key.";
    }
    return "No Anthropic credentials are available. Add an Anthropic API key or sign in with Claude subscription "
           "access.";
  }
  if (normalized == "google") return "No Google credentials are available. Add GOOGLE_API_KEY or GEMINI_API_KEY.";
  return fmt::format("No credentials are available for provider '{}'. Configure credentials before sending a message.",
                     normalized);
}

provider::RequestOptions build_request_options(const turn_runner::TurnConfig& config,
                                               const turn_runner::TurnEventSender& events) {
  provider::RequestOptions options;
  options.provider = config.model.provider;
  options.api_key = config.credential;
  options.base_url = config.base_url;
  if (config.auth && config.auth->account_id) options.account_id = config.auth->account_id;
  options.headers = config.extra_headers;
  options.cancel = config.cancel;
  // Holds its own copy of the sender, because the options can outlive the events reference. Any
  // retry event other than Retrying is sent on as RetryCleared.
  options.on_retry = [sender = events](provider::ProviderRetryEvent event) {
    if (const auto* retrying = std::get_if<provider::retry_events::Retrying>(&event)) {
      sender.send(ev::Retrying{retrying->message, retrying->delay_ms, retrying->attempt, retrying->max_attempts});
    } else {
      sender.send(ev::RetryCleared{});
    }
  };
  options.base_delay_ms = config.retry.base_delay_ms;
  options.max_delay_ms = config.retry.max_delay_ms;
  // The limit never falls below 1: retries switched off, or a count of 0 or 1, give 1, while an
  // enabled count of 5 gives 5.
  options.max_attempts = config.retry.enabled && config.retry.max_retries > 1 ? config.retry.max_retries : 1;
  options.oauth = config.auth && config.auth->method == login::ProviderAuthMethod::OAuth;
  return options;
}

void forward_stream_event(const turn_runner::TurnEventSender& events, const provider::StreamEvent& event,
                          StreamForwardState& state) {
  // Sets the time once, at the first delta or tool call. If thinking arrives at 100 and text at
  // 900, first_output_ms is 100 and first_text_ms is 900.
  const auto output = [&] {
    if (!state.first_output_ms) state.first_output_ms = core::now_ms();
  };
  if (const auto* text = std::get_if<pe::TextDelta>(&event)) {
    output();
    if (!state.first_text_ms) state.first_text_ms = core::now_ms();
    events.send(ev::TextDelta{text->text});
  } else if (const auto* thinking = std::get_if<pe::ThinkingDelta>(&event)) {
    output();
    events.send(ev::ThinkingDelta{thinking->text});
  } else if (const auto* start = std::get_if<pe::ToolCallStart>(&event)) {
    output();
    events.send(ev::ToolCallStart{start->id, start->name});
  } else if (const auto* delta = std::get_if<pe::ToolCallArgsDelta>(&event)) {
    output();
    events.send(ev::ToolCallArgsDelta{delta->id, delta->fragment});
  } else if (const auto* error = std::get_if<pe::Error>(&event)) {
    std::string text = error->error.display();
    // No error is sent as a turn event here. An overflow is kept in the state; other errors are
    // left for first_stream_error to find.
    if (core::agent_loop::is_context_overflow(text)) state.context_overflow = std::move(text);
  }
}

// Skips context overflows, which forward_stream_event records separately, so a stream whose only
// error is an overflow yields nullopt.
std::optional<provider::ProviderError> first_stream_error(const std::vector<provider::StreamEvent>& events) {
  for (const auto& event : events) {
    const auto* error = std::get_if<pe::Error>(&event);
    if (error && !core::agent_loop::is_context_overflow(error->error.display())) return error->error;
  }
  return std::nullopt;
}

// Only events ahead of the first error count, and Usage and Stop are not output: Usage, Error,
// TextDelta gives false. Without an error, one other event is enough for true.
bool stream_has_visible_output_before_error(const std::vector<provider::StreamEvent>& events) {
  for (const auto& event : events) {
    if (std::holds_alternative<pe::Error>(event)) return false;
    if (std::holds_alternative<pe::Usage>(event) || std::holds_alternative<pe::Stop>(event)) continue;
    return true;
  }
  return false;
}

}  // namespace tamsu::runtime

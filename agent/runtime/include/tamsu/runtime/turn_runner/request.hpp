#pragma once
// The provider request of one round and the rules that decide whether a
// failed request is sent again.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsu/core/types/messages.hpp"
#include "tamsu/provider/provider.hpp"
#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/session/context.hpp"

namespace tamsu::runtime::turn_runner {

// The round's request: the turn's system prompt, the context messages in the
// provider form, the session's tool definitions ("reach_out" only when the
// tool context can reach out), the model's id and maximum output, streamed,
// with the configured thinking.
provider::CompletionRequest build_request(const TurnConfig& config, const std::string& system_prompt,
                                          std::span<const core::types::AgentMessage> messages);
// The same from a session context's shared messages, without copying them.
provider::CompletionRequest build_request_from_context(const TurnConfig& config, const std::string& system_prompt,
                                                       std::span<const session::ContextMessage> messages);
// The same with a message source in place of the list: each provider message
// is made from the shared context messages as the body is written, and again
// for a retry. Only for a provider that takes a message source.
using SharedContextMessages = std::shared_ptr<const std::vector<session::ContextMessage>>;
provider::CompletionRequest build_request_from_source(const TurnConfig& config, const std::string& system_prompt,
                                                      SharedContextMessages messages);

// Requests a round may send in all: `max_retries` (at least 1) when retries are enabled, else 1.
std::uint32_t attempt_limit(const core::settings::RetryConfig& retry);

// The wait before retry number `retry` (0 for the first): base × 2^retry,
// saturating, then at most `max_delay_ms` unless that is 0.
std::uint64_t retry_delay_ms(const core::settings::RetryConfig& retry, std::uint32_t retry_number);

// Whether a failed attempt is sent again: a retryable error, nothing visible
// streamed before it, a delay of its own within `max_delay_ms` (or no cap), an
// attempt left and the turn not cancelled.
bool should_retry(const core::settings::RetryConfig& retry, const provider::ProviderError& error,
                  bool visible_output_before_error, std::uint32_t retries_made, bool cancelled);

// The delay to wait: the error's own delay when it carries one (uncapped),
// else the computed one.
std::uint64_t delay_for_retry(const core::settings::RetryConfig& retry, const provider::ProviderError& error,
                              std::uint32_t retry_number);

}  // namespace tamsu::runtime::turn_runner

/*
 * Turns a turn's configuration, system prompt and conversation into a provider request, and
 * decides whether and when a failed request is sent again. The builders share one frame of tools,
 * model and limits, and differ only in whether messages are converted up front or produced on
 * demand. The retry functions keep no state: the caller passes in its own count of retries made.
 */
#include "tamsu/runtime/turn_runner/request.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "tamsu/core/agent_session/provider.hpp"
#include "tamsu/core/agent_session/transcript_validation.hpp"

namespace tamsu::runtime::turn_runner {

namespace {
// A definition without a "function" object or a string "name" yields false, so the filter in
// request_frame keeps it. The is_string test must come before get_ref, which throws on another
// type.
bool is_reach_out_definition(const nlohmann::json& definition) {
  auto function = definition.find("function");
  if (function == definition.end() || !function->is_object()) return false;
  auto name = function->find("name");
  return name != function->end() && name->is_string() && name->get_ref<const std::string&>() == "reach_out";
}
}  // namespace

namespace {

// The round's request without its messages.
provider::CompletionRequest request_frame(const TurnConfig& config, const std::string& system_prompt) {
  provider::CompletionRequest request;
  request.system_prompt = system_prompt;
  const bool can_reach_out = config.tool_context.reach_out_runtime != nullptr;
  for (const auto& definition : config.tool_registry.definitions) {
    if (!can_reach_out && is_reach_out_definition(definition)) continue;
    request.tools.push_back(definition);
  }
  request.model = config.model.id;
  // Clamped before the cast, because narrowing alone would wrap: a limit of 4294967296 would
  // become 0.
  request.max_tokens = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(config.model.max_tokens, std::numeric_limits<std::uint32_t>::max()));
  request.stream = true;
  request.thinking = config.thinking;
  return request;
}

template <class Message>
provider::CompletionRequest request_of(const TurnConfig& config, const std::string& system_prompt,
                                       std::span<const Message> messages) {
  provider::CompletionRequest request = request_frame(config, system_prompt);
  request.messages = core::agent_session::messages_to_provider(messages);
  return request;
}

}  // namespace

provider::CompletionRequest build_request(const TurnConfig& config, const std::string& system_prompt,
                                          std::span<const core::types::AgentMessage> messages) {
  return request_of(config, system_prompt, messages);
}

provider::CompletionRequest build_request_from_context(const TurnConfig& config, const std::string& system_prompt,
                                                       std::span<const session::ContextMessage> messages) {
  return request_of(config, system_prompt, messages);
}

provider::CompletionRequest build_request_from_source(const TurnConfig& config, const std::string& system_prompt,
                                                      SharedContextMessages messages) {
  provider::CompletionRequest request = request_frame(config, system_prompt);
  // The lambda holds its own share of the messages, so they outlive the caller's pointer for as
  // long as any copy of the request exists. The pointer must not be null, and request.messages
  // stays empty.
  request.message_source = [messages = std::move(messages)](const std::function<void(nlohmann::json)>& put) {
    core::agent_session::each_message_for_provider(*messages, put);
  };
  return request;
}

// Counts the first send too: max_retries of 3 gives three sends, thus two retries, while 0 or 1
// gives a single send.
std::uint32_t attempt_limit(const core::settings::RetryConfig& retry) {
  return retry.enabled ? std::max<std::uint32_t>(retry.max_retries, 1) : 1;
}

std::uint64_t retry_delay_ms(const core::settings::RetryConfig& retry, std::uint32_t retry_number) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t delay = retry.base_delay_ms;
  // Doubles once per earlier retry and saturates instead of overflowing. With a base of 500,
  // retry_number 0 gives 500 and 2 gives 2000, which a max_delay_ms of 1500 then cuts to 1500; a
  // maximum of 0 means no cap.
  for (std::uint32_t i = 0; i < retry_number && delay != kMax; ++i) delay = delay > kMax / 2 ? kMax : delay * 2;
  if (retry.max_delay_ms != 0) delay = std::min(delay, retry.max_delay_ms);
  return delay;
}

bool should_retry(const core::settings::RetryConfig& retry, const provider::ProviderError& error,
                  bool visible_output_before_error, std::uint32_t retries_made, bool cancelled) {
  if (!error.is_retryable() || visible_output_before_error || cancelled) return false;
  // A provider asking for a longer wait than the maximum ends the retries, since sending sooner
  // would ignore its request.
  if (auto own = error.retry_after_ms(); own && retry.max_delay_ms != 0 && *own > retry.max_delay_ms) return false;
  return static_cast<std::uint64_t>(retries_made) + 1 < attempt_limit(retry);
}

std::uint64_t delay_for_retry(const core::settings::RetryConfig& retry, const provider::ProviderError& error,
                              std::uint32_t retry_number) {
  // The provider's own delay replaces the backoff and is not capped here; should_retry has to turn
  // down overlong ones first.
  if (auto own = error.retry_after_ms()) return *own;
  return retry_delay_ms(retry, retry_number);
}

}  // namespace tamsu::runtime::turn_runner

#pragma once
// Which thinking levels an OpenAI-family model accepts, how a requested level
// is moved to an accepted one, and the reasoning-effort word a request carries.
// Pure functions of the model id; an unknown model has a defined answer.

#include <optional>
#include <span>
#include <string_view>

#include "tamsu/core/thinking_level.hpp"

namespace tamsu::provider::openai::capabilities {

// The request surface a question is about.
enum class OpenAiRequestForm { Responses = 0, SubscriptionBackend = 1, ChatCompletions = 2 };

// The text after the last "/", trimmed, ASCII lower case.
std::string_view normalize_model_id(std::string_view model_id, std::string& storage);

// Never empty; in declaration order; never holds Default.
std::span<const core::ThinkingLevel> thinking_levels(std::string_view model_id, OpenAiRequestForm form);
core::ThinkingLevel clamp_thinking_level(std::string_view model_id, OpenAiRequestForm form, core::ThinkingLevel level);
// "none", "minimal", "low", "medium", "high", "xhigh" or "max"; none leaves the effort out.
std::optional<std::string_view> reasoning_effort(std::string_view model_id, OpenAiRequestForm form,
                                                 std::string_view thinking);

}  // namespace tamsu::provider::openai::capabilities

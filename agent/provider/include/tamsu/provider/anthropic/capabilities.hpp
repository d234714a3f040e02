#pragma once
// Thinking profiles of the known Anthropic models: their accepted levels and
// whether they think with a token budget or adaptively with an effort word.
// Model ids are compared whole and exactly.

#include <optional>
#include <span>
#include <string_view>

#include "tamsu/core/thinking_level.hpp"

namespace tamsu::provider::anthropic::capabilities {

enum class ThinkingProfile { Budget = 0, AdaptiveMax = 1, AdaptiveFull = 2, AdaptiveNoOff = 3 };

enum class ThinkingStyle { Budget, Adaptive };

struct AnthropicModelCapabilities {
  ThinkingStyle style = ThinkingStyle::Budget;
  bool supports_xhigh = false;
  bool supports_max = false;
  bool operator==(const AnthropicModelCapabilities&) const = default;
};

std::optional<ThinkingProfile> profile_for_model(std::string_view model_id);
std::span<const core::ThinkingLevel> profile_levels(ThinkingProfile profile);
// None for an unknown model.
std::optional<std::span<const core::ThinkingLevel>> thinking_levels(std::string_view model_id);
std::optional<core::ThinkingLevel> clamp_thinking_level(std::string_view model_id, core::ThinkingLevel level);
std::optional<std::string_view> adaptive_effort(std::string_view model_id, core::ThinkingLevel level);
std::optional<AnthropicModelCapabilities> capabilities_for_model(std::string_view model_id);

}  // namespace tamsu::provider::anthropic::capabilities

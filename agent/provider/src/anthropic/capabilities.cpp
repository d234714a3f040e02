/*
 * Maps exact Anthropic model ids to a thinking profile, and derives from it the levels a model
 * accepts, the level a request is clamped to and the effort word sent to adaptive models. The
 * lookups by model id start at profile_for_model, so an id it does not list gets no value from
 * them. The profile then picks one of the constant level tables, and membership in that table
 * decides the rest. No state is kept, so the calls need no order.
 */
#include "tamsu/provider/anthropic/capabilities.hpp"

#include <algorithm>

namespace tamsu::provider::anthropic::capabilities {

namespace {

using core::ThinkingLevel;
using L = ThinkingLevel;

// Callers receive spans over these tables, which is sound because they have static storage. High
// is in all four, and the clamping below relies on that.
constexpr ThinkingLevel kBudget[] = {L::Off, L::Minimal, L::Low, L::Medium, L::High};
constexpr ThinkingLevel kAdaptiveMax[] = {L::Off, L::Minimal, L::Low, L::Medium, L::High, L::Max};
constexpr ThinkingLevel kAdaptiveFull[] = {L::Off, L::Minimal, L::Low, L::Medium, L::High, L::XHigh, L::Max};
constexpr ThinkingLevel kAdaptiveNoOff[] = {L::Minimal, L::Low, L::Medium, L::High, L::XHigh, L::Max};

bool has(std::span<const ThinkingLevel> list, ThinkingLevel l) {
  return std::find(list.begin(), list.end(), l) != list.end();
}

}  // namespace

// Ids are compared whole, so a dated id matches only if it is listed: "claude-opus-4-5-20251101"
// is Budget, while "claude-opus-4-6" with a date appended has no profile.
std::optional<ThinkingProfile> profile_for_model(std::string_view id) {
  for (std::string_view m :
       {"claude-opus-4-1", "claude-opus-4-1-20250805", "claude-opus-4-5", "claude-opus-4-5-20251101",
        "claude-haiku-4-5", "claude-haiku-4-5-20251001", "claude-sonnet-4-5", "claude-sonnet-4-5-20250929"}) {
    if (id == m) return ThinkingProfile::Budget;
  }
  if (id == "claude-opus-4-6" || id == "claude-sonnet-4-6") return ThinkingProfile::AdaptiveMax;
  if (id == "claude-opus-4-7" || id == "claude-opus-4-8" || id == "claude-sonnet-5") {
    return ThinkingProfile::AdaptiveFull;
  }
  if (id == "claude-fable-5" || id == "claude-fable-5-1") return ThinkingProfile::AdaptiveNoOff;
  return std::nullopt;
}

std::span<const ThinkingLevel> profile_levels(ThinkingProfile profile) {
  switch (profile) {
    case ThinkingProfile::Budget: return kBudget;
    case ThinkingProfile::AdaptiveMax: return kAdaptiveMax;
    case ThinkingProfile::AdaptiveFull: return kAdaptiveFull;
    case ThinkingProfile::AdaptiveNoOff: return kAdaptiveNoOff;
  }
  return kBudget;
}

std::optional<std::span<const ThinkingLevel>> thinking_levels(std::string_view model_id) {
  auto profile = profile_for_model(model_id);
  if (!profile) return std::nullopt;
  return profile_levels(*profile);
}

// A level outside the model's table becomes High, even when the table goes higher: XHigh on an
// AdaptiveMax model gives High, not Max. Default passes unchanged for a known model.
std::optional<ThinkingLevel> clamp_thinking_level(std::string_view model_id, ThinkingLevel level) {
  auto profile = profile_for_model(model_id);
  if (!profile) return std::nullopt;
  if (level == L::Default || has(profile_levels(*profile), level)) return level;
  // Off stays off so the request carries no thinking members at all.
  if (level == L::Off && *profile == ThinkingProfile::AdaptiveNoOff) return level;
  return L::High;
}

std::optional<std::string_view> adaptive_effort(std::string_view model_id, ThinkingLevel level) {
  if (level == L::Default) return std::nullopt;
  auto profile = profile_for_model(model_id);
  if (!profile || *profile == ThinkingProfile::Budget) return std::nullopt;
  if (has(profile_levels(*profile), level)) {
    switch (level) {
      case L::Off: return std::nullopt;
      // Minimal has no effort word of its own and shares "low".
      case L::Minimal:
      case L::Low: return "low";
      case L::Medium: return "medium";
      case L::High: return "high";
      case L::XHigh: return "xhigh";
      case L::Max: return "max";
      case L::Default: return std::nullopt;
    }
  }
  // Off is missing from this profile's table, so it gets here; without this test it would fall
  // through to "high" and turn thinking on.
  if (level == L::Off && *profile == ThinkingProfile::AdaptiveNoOff) return std::nullopt;
  return "high";
}

std::optional<AnthropicModelCapabilities> capabilities_for_model(std::string_view model_id) {
  auto profile = profile_for_model(model_id);
  if (!profile) return std::nullopt;
  auto levels = profile_levels(*profile);
  return AnthropicModelCapabilities{
      *profile == ThinkingProfile::Budget ? ThinkingStyle::Budget : ThinkingStyle::Adaptive, has(levels, L::XHigh),
      has(levels, L::Max)};
}

}  // namespace tamsu::provider::anthropic::capabilities

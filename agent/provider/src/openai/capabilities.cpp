/*
 * Decides which reasoning effort word, if any, goes into a request for a given model and request
 * form. The model id is first reduced to a bare lower-case name, which picks a table of supported
 * levels; the requested level is then clamped to that table and turned into its wire word. Chat
 * completions requests skip the tables and use a fixed mapping that ignores the model. The code
 * holds no mutable state, and the returned level lists refer to constant arrays.
 */
#include "tamsu/provider/openai/capabilities.hpp"

#include <algorithm>
#include <string>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::provider::openai::capabilities {

namespace {

using core::ThinkingLevel;
using L = ThinkingLevel;

// The tables run from the lowest level to the highest. The order matters, because
// clamp_thinking_level falls back to the first entry.
constexpr ThinkingLevel kFull[] = {L::Off, L::Minimal, L::Low, L::Medium, L::High, L::XHigh, L::Max};
constexpr ThinkingLevel kNoOff[] = {L::Low, L::Medium, L::High, L::XHigh, L::Max};
constexpr ThinkingLevel kSix[] = {L::Off, L::Minimal, L::Low, L::Medium, L::High, L::XHigh};
constexpr ThinkingLevel kNoMinimal[] = {L::Off, L::Low, L::Medium, L::High, L::XHigh};
constexpr ThinkingLevel kFive[] = {L::Off, L::Minimal, L::Low, L::Medium, L::High};

bool has(std::span<const ThinkingLevel> list, ThinkingLevel l) {
  return std::find(list.begin(), list.end(), l) != list.end();
}

bool one_of(std::string_view id, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), id) != names.end();
}

std::string_view word(ThinkingLevel l, OpenAiRequestForm form) {
  switch (l) {
    case L::Off: return "none";
    // The subscription back end is sent "low" for Minimal, even for models whose table includes
    // Minimal.
    case L::Minimal: return form == OpenAiRequestForm::SubscriptionBackend ? "low" : "minimal";
    case L::Low: return "low";
    case L::Medium: return "medium";
    case L::High: return "high";
    case L::XHigh: return "xhigh";
    case L::Max: return "max";
    case L::Default: break;
  }
  return "medium";
}

}  // namespace

// The result points into `storage`, which the caller must keep alive and unchanged. Everything up
// to the last slash is dropped, so "openai/GPT-5.5" becomes "gpt-5.5".
std::string_view normalize_model_id(std::string_view model_id, std::string& storage) {
  auto slash = model_id.rfind('/');
  if (slash != std::string_view::npos) model_id.remove_prefix(slash + 1);
  storage = core::text::ascii_lower(core::text::trim(model_id));
  return storage;
}

// The first match wins, so exact names are tested before prefixes. "gpt-5.5" shows how the form
// counts: six levels on the subscription back end, no Minimal on Responses, and the default five
// otherwise.
std::span<const ThinkingLevel> thinking_levels(std::string_view model_id, OpenAiRequestForm form) {
  std::string storage;
  std::string_view id = normalize_model_id(model_id, storage);
  if (one_of(id, {"gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.6-sol"})) return kFull;
  if (id == "gpt-6-astra") return kNoOff;
  if (form == OpenAiRequestForm::SubscriptionBackend &&
      one_of(id, {"gpt-5.4", "gpt-5.5", "gpt-5.4-mini", "gpt-5.3-codex-spark"})) {
    return kSix;
  }
  if (form == OpenAiRequestForm::Responses && id == "gpt-5.5") return kNoMinimal;
  if (id.starts_with("gpt-5.2") || id.starts_with("gpt-5.3") || id.starts_with("gpt-5.4")) {
    return kSix;
  }
  return kFive;
}

// Moves an unsupported level to a neighbour the model has. Max becomes XHigh on a six-level model
// and High on a five-level one; Default is returned untouched because it means no explicit choice.
ThinkingLevel clamp_thinking_level(std::string_view model_id, OpenAiRequestForm form, ThinkingLevel level) {
  if (level == L::Default) return level;
  auto list = thinking_levels(model_id, form);
  if (has(list, level)) return level;
  if (level == L::Minimal && has(list, L::Low)) return L::Low;
  if (level == L::XHigh && has(list, L::High)) return L::High;
  if (level == L::Max) {
    if (has(list, L::XHigh)) return L::XHigh;
    if (has(list, L::High)) return L::High;
  }
  // With the tables above, just Off on kNoOff gets this far. Off is missing there too, so the
  // first entry, Low, is returned.
  if (has(list, L::Off)) return L::Off;
  return list.front();
}

std::optional<std::string_view> reasoning_effort(std::string_view model_id, OpenAiRequestForm form,
                                                 std::string_view thinking) {
  // This mapping never looks at the model: "xhigh" and "max" both shrink to "high", and an unknown
  // word becomes "medium".
  if (form == OpenAiRequestForm::ChatCompletions) {
    if (thinking == "off") return "none";
    if (thinking == "minimal" || thinking == "low") return "low";
    if (thinking == "medium") return "medium";
    if (thinking == "high" || thinking == "xhigh" || thinking == "max") return "high";
    if (thinking == "default") return std::nullopt;
    return "medium";
  }
  // An unknown word counts as Medium and is still clamped. No value is returned for Default, which
  // tells the caller to leave the effort out of the request.
  ThinkingLevel level = core::parse_thinking_level(thinking).value_or(L::Medium);
  if (level == L::Default) return std::nullopt;
  return word(clamp_thinking_level(model_id, form, level), form);
}

}  // namespace tamsu::provider::openai::capabilities

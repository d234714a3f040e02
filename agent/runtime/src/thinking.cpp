/*
 * Works out which thinking levels a model offers, fits a requested level to them, and turns the
 * result into the value to send. The request value is built from the effective level, which comes
 * from the provider's own capability rules for OpenAI and for known Anthropic models, and
 * otherwise from the list of levels and a chain of fallbacks. Models on local servers are
 * recognised largely by markers in their names, so they can offer thinking without the reasoning
 * flag.
 */
#include "tamsu/runtime/thinking.hpp"

#include <algorithm>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/anthropic/capabilities.hpp"
#include "tamsu/provider/openai/capabilities.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::runtime {

using core::ThinkingLevel;
using L = core::ThinkingLevel;
namespace openai_caps = provider::openai::capabilities;
namespace anthropic_caps = provider::anthropic::capabilities;

namespace {

// Any method other than OAuth, and no method at all, selects the Responses form.
openai_caps::OpenAiRequestForm openai_form(std::optional<login::ProviderAuthMethod> method) {
  return method == login::ProviderAuthMethod::OAuth ? openai_caps::OpenAiRequestForm::SubscriptionBackend
                                                    : openai_caps::OpenAiRequestForm::Responses;
}

bool contains(const std::string& id, std::string_view marker) { return id.find(marker) != std::string::npos; }

bool contains_any(const std::string& id, std::initializer_list<std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return contains(id, m); });
}

std::vector<ThinkingLevel> local_server_levels(const provider::Model& model, const std::string& provider,
                                               const std::string& id) {
  const bool gpt_oss = contains_any(id, {"gpt-oss", "gptoss"});
  // Has to come before the marker test: a gpt-oss model whose name also contains "reasoning" would
  // otherwise get only the default level.
  if (provider == "ollama" && gpt_oss) return {L::Low, L::Medium, L::High};
  // A marker is enough by itself. The reasoning flag matters only for models that no marker
  // matches.
  if (contains_any(
          id, {"thinking",      "reasoning",       "reasoner",       "qwen3",    "qwen-3",  "qwq",     "deepseek-r1",
               "deepseek-v3.1", "deepseek-v3-1",   "deepseek-v31",   "gemma-3n", "gemma3n", "gemma-4", "gemma4",
               "magistral",     "phi-4-reasoning", "phi4-reasoning", "seed-oss", "seedoss", "glm-z1",  "glmz1"})) {
    return {L::Default};
  }
  if (provider == "lm-studio" && gpt_oss) return {L::Default};
  if (model.reasoning) return {L::Default};
  return {L::Off};
}

bool in(const std::vector<ThinkingLevel>& levels, ThinkingLevel level) {
  return std::find(levels.begin(), levels.end(), level) != levels.end();
}

}  // namespace

// Puts provider, id and name into one searchable text. "Ollama", "GPT_OSS:20b" and "GPT OSS 20b"
// become "ollama/gpt-oss:20b/gpt-oss-20b", so markers need no variants for case, blanks or
// underscores.
std::string normalized_model_capability_id(const provider::Model& model) {
  std::string id = core::text::ascii_lower(model.provider + "/" + model.id + "/" + model.name);
  std::replace(id.begin(), id.end(), ' ', '-');
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// The markers are compared as they are, so they must already be lower case with hyphens. An empty
// list matches nothing.
bool local_model_matches_any(const provider::Model& model, const std::vector<std::string_view>& markers) {
  const std::string id = normalized_model_capability_id(model);
  return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return contains(id, m); });
}

std::vector<ThinkingLevel> thinking_levels_for_model(const provider::Model& model,
                                                     std::optional<login::ProviderAuthMethod> method) {
  const std::string provider = login::normalize_provider_for_model_selection(model.provider);
  if (model.reasoning && provider == "openai") {
    auto levels = openai_caps::thinking_levels(model.id, openai_form(method));
    return {levels.begin(), levels.end()};
  }
  if (model.reasoning && provider == "anthropic") {
    // A model the capability table does not know falls back to the five general levels.
    if (auto levels = anthropic_caps::thinking_levels(model.id)) return {levels->begin(), levels->end()};
    return {L::Off, L::Minimal, L::Low, L::Medium, L::High};
  }
  const std::string id = normalized_model_capability_id(model);
  // Must stay ahead of the reasoning check below, which would give Off to local models known only
  // by their name.
  if (login::is_local_openai_provider(provider)) return local_server_levels(model, provider, id);
  if (!model.reasoning) return {L::Off};
  // Normalizing leaves dots alone, so both the dotted and the hyphenated spelling are listed. The
  // match covers the whole id and so also works for these models under other providers.
  if (contains_any(id, {"gpt-5.2", "gpt-5-2", "gpt-5.3", "gpt-5-3", "gpt-5.4", "gpt-5-4", "gpt-5.5", "gpt-5-5"}) ||
      (contains(id, "deepseek") && contains_any(id, {"v4-pro", "v4pro", "v4/pro"}))) {
    return {L::Off, L::Minimal, L::Low, L::Medium, L::High, L::XHigh};
  }
  return {L::Off, L::Minimal, L::Low, L::Medium, L::High};
}

ThinkingLevel effective_thinking_level_for_model(const provider::Model& model,
                                                 std::optional<login::ProviderAuthMethod> method,
                                                 ThinkingLevel requested) {
  const std::string provider = login::normalize_provider_for_model_selection(model.provider);
  if (provider == "openai") {
    // Without the reasoning flag the request is not even looked at.
    if (!model.reasoning) return L::Off;
    return openai_caps::clamp_thinking_level(model.id, openai_form(method), requested);
  }
  if (provider == "anthropic" && model.reasoning) {
    // No answer means the model is not in the table, and the general fallbacks below take over.
    if (auto clamped = anthropic_caps::clamp_thinking_level(model.id, requested)) return *clamped;
  }
  const auto levels = thinking_levels_for_model(model, method);
  if (in(levels, requested)) return requested;
  // High stands in for a missing XHigh. Max tries XHigh first, so on the five general levels it
  // ends at High.
  if (requested == L::XHigh && in(levels, L::High)) return L::High;
  if (requested == L::Max) {
    if (in(levels, L::XHigh)) return L::XHigh;
    if (in(levels, L::High)) return L::High;
  }
  // Reached when nothing close to the request is offered. With only Default available, High
  // becomes Default. With Low, Medium and High available, both Off and Minimal become Medium.
  for (ThinkingLevel fallback : {L::Off, L::Default, L::Medium}) {
    if (in(levels, fallback)) return fallback;
  }
  return levels.empty() ? L::Off : levels.front();
}

std::optional<std::string> request_thinking_value(const provider::Model& model,
                                                  std::optional<login::ProviderAuthMethod> method,
                                                  ThinkingLevel requested) {
  const ThinkingLevel level = effective_thinking_level_for_model(model, method, requested);
  // No value is returned for Default, which leaves the choice to the server.
  if (level == L::Default) return std::nullopt;
  if (level == L::Off) {
    const std::string provider = login::normalize_provider_for_model_selection(model.provider);
    // Off is named in the request only for reasoning models of OpenAI and for Anthropic models
    // with known capabilities. For all others it is expressed by returning no value.
    const bool says_off =
        model.reasoning &&
        (provider == "openai" || (provider == "anthropic" && anthropic_caps::capabilities_for_model(model.id)));
    if (!says_off) return std::nullopt;
  }
  return std::string(core::thinking_level_name(level));
}

}  // namespace tamsu::runtime

/*
 * Turns a provider name and a model id into a complete model description, even for ids the
 * registry does not list. Lookup moves from an exact registry entry to a fuzzy one of the same
 * provider, and then either makes up a model or borrows a fuzzy match from another provider. A
 * made-up model copies the provider's first registry entry if there is one, and otherwise gets its
 * API, address and limits from the settings' overrides and from defaults. The same overrides help
 * decide whether a provider name counts as known at all.
 */
#include "tamsu/runtime/model_resolution.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::runtime {

using provider::ApiKind;
using provider::Model;
using provider::ModelRegistry;

namespace {

bool registry_has_provider(const ModelRegistry& registry, std::string_view provider) {
  for (const auto& m : registry.models()) {
    if (m.provider == provider) return true;
  }
  return false;
}

// The pointer refers into the registry and must not outlive it. Null means the provider has no
// models there.
const Model* first_model_of_provider(const ModelRegistry& registry, std::string_view provider) {
  for (const auto& m : registry.models()) {
    if (m.provider == provider) return &m;
  }
  return nullptr;
}

// Making up a model is allowed when the registry cannot know better: it has no models of the
// provider, the provider is a local server, or the settings override it. Otherwise an unlisted id
// is first looked for under other providers.
bool may_synthesize(const ModelRegistry& registry, const core::settings::Settings& settings,
                    std::string_view provider) {
  if (!registry_has_provider(registry, provider)) return true;
  if (login::is_local_openai_provider(provider)) return true;
  return matching_provider_override(settings, provider) != nullptr;
}

ApiKind api_for_synthesized(const core::settings::ProviderOverride* entry, std::string_view provider) {
  // An API named in the settings wins over the table. A name not recognized here means chat
  // completions and not an error, and "openai-responses" is the sole way to get the Responses form
  // from this function.
  if (entry && entry->api) {
    const std::string& api = *entry->api;
    if (api == "openai-responses") return ApiKind::Responses;
    if (api == "anthropic" || api == "anthropic-messages") return ApiKind::AnthropicMessages;
    if (api == "google" || api == "google-generative") return ApiKind::GoogleGenerative;
    return ApiKind::ChatCompletions;
  }
  // The table's providers with an API of their own speak it; the others the OpenAI chat form.
  const auto* meta = login::find_provider(login::normalize_provider_for_model_selection(provider));
  if (meta && meta->model_list == login::ModelList::Google) return ApiKind::GoogleGenerative;
  if (meta && meta->model_list == login::ModelList::Anthropic) return ApiKind::AnthropicMessages;
  return ApiKind::ChatCompletions;
}

}  // namespace

// The first matching entry wins, so the order in the settings decides between duplicates. The
// pointer is valid as long as the settings are.
const core::settings::ProviderOverride* matching_provider_override(const core::settings::Settings& settings,
                                                                   std::string_view provider) {
  if (!settings.providers) return nullptr;
  for (const auto& entry : *settings.providers) {
    if (login::provider_names_match(entry.name, provider)) return &entry;
  }
  return nullptr;
}

// No value means the provider is known. The search collects the names for the message on its way
// and stops at the first match, so the list is complete only when nothing matched.
std::optional<std::string> unknown_provider_message(const core::settings::Settings& settings,
                                                    std::string_view provider) {
  std::vector<std::string> known;
  auto note = [&known](std::string_view id) {
    // A name can occur in the table, the overrides and several model entries, yet should be listed
    // once.
    if (std::find(known.begin(), known.end(), id) == known.end()) known.emplace_back(id);
  };
  for (const auto& meta : login::provider_table()) {
    if (meta.id == provider) return std::nullopt;
    note(meta.id);
  }
  if (matching_provider_override(settings, provider)) return std::nullopt;
  if (settings.providers) {
    for (const auto& entry : *settings.providers) note(entry.name);
  }
  if (settings.models) {
    for (const auto& entry : *settings.models) {
      // A model entry makes its provider known only if it says where to send requests.
      if (!entry.base_url) continue;
      if (login::provider_names_match(entry.provider, provider)) return std::nullopt;
      note(entry.provider);
    }
  }
  // The id may come from a project's settings: quoted as JSON, so no control
  // character of it reaches the terminal.
  const std::string quoted =
      nlohmann::json(std::string(provider)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format("Unknown provider {}. Known providers: {}.", quoted, fmt::join(known, ", "));
}

// No value covers both a provider without an override and an override that sets no address.
std::optional<std::string> provider_override_base_url(const core::settings::Settings& settings,
                                                      std::string_view provider) {
  const auto* entry = matching_provider_override(settings, provider);
  if (!entry) return std::nullopt;
  return entry->base_url;
}

std::string fallback_base_url_for_provider(std::string_view provider, ApiKind api) {
  const std::string normalized = login::normalize_provider_for_model_selection(provider);
  // A local provider's own address comes before the choice by API, since it may speak the same API
  // as a public service.
  if (auto local = login::local_openai_provider_base_url(normalized)) return *local;
  switch (api) {
    case ApiKind::AnthropicMessages: return std::string(provider::kAnthropicBaseUrl);
    case ApiKind::GoogleGenerative: return std::string(provider::kGoogleBaseUrl);
    case ApiKind::ChatCompletions:
    case ApiKind::Responses: break;
  }
  return std::string(provider::kOpenAiBaseUrl);
}

Model synthesize_model_candidate_with_settings(const ModelRegistry& registry, const core::settings::Settings& settings,
                                               std::string_view provider, std::string_view model_id) {
  // A model of the same provider is the best guess for an unlisted one: API, address, limits and
  // cost are all copied, and only id and name change. Overrides in the settings are not consulted
  // on this path.
  if (const Model* tmpl = first_model_of_provider(registry, provider)) {
    Model model = *tmpl;
    model.id = std::string(model_id);
    model.name = std::string(model_id);
    return model;
  }
  const auto* entry = matching_provider_override(settings, provider);
  Model model;
  model.id = std::string(model_id);
  model.name = std::string(model_id);
  model.provider = std::string(provider);
  model.api = api_for_synthesized(entry, provider);
  // The API must be set before this line, because it selects the fallback address. The limits that
  // follow, 128000 and 16384 tokens, are general defaults for a model nothing is known about.
  model.base_url = entry && entry->base_url ? *entry->base_url : fallback_base_url_for_provider(provider, model.api);
  model.input = {provider::InputKind::Text};
  model.context_window = 128000;
  model.max_tokens = 16384;
  model.cost = {};
  model.reasoning = false;
  return model;
}

Model resolve_or_synthesize_model_with_settings(const ModelRegistry& registry, const core::settings::Settings& settings,
                                                std::string_view provider, std::string_view model_id,
                                                ProviderChoice choice) {
  // The exact match goes first so that a fuzzy one cannot replace a model that is listed under
  // precisely this id.
  if (const Model* exact = registry.find(provider, model_id)) return *exact;
  if (const Model* fuzzy = registry.find_fuzzy(model_id, provider)) return *fuzzy;
  // A provider the user named keeps the request, known model or not.
  if (choice == ProviderChoice::Named || may_synthesize(registry, settings, provider)) {
    return synthesize_model_candidate_with_settings(registry, settings, provider, model_id);
  }
  // Reached only when the registry has models of this provider but not this one. A match from
  // another provider is then preferred to a made-up model, so the result's provider may differ
  // from the one asked for.
  if (const Model* any = registry.find_fuzzy(model_id)) return *any;
  return synthesize_model_candidate_with_settings(registry, settings, provider, model_id);
}

}  // namespace tamsu::runtime

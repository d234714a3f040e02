// Cleaning a fetched id list and merging it into the provider's known models.

#include <algorithm>
#include <set>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/live_models.hpp"
#include "tamsu/runtime/model_choice.hpp"
#include "tamsu/runtime/model_resolution.hpp"

namespace tamsu::runtime::live_models {

namespace {

// A server the user set up (a `providers` entry) or one that needs no
// credential (a loopback URL, LM Studio, Ollama) lists whatever it hosts, so
// only the shape of an id is checked there; a known provider's list is held to
// the chat-model families.
bool is_custom_server(const core::settings::Settings& settings, std::string_view provider) {
  // An override decides alone, even for a provider that is otherwise known.
  if (matching_provider_override(settings, provider)) return true;
  const auto base_url = login::local_openai_provider_base_url(provider);
  return login::provider_allows_no_auth(provider, base_url ? std::optional<std::string_view>(*base_url) : std::nullopt);
}

}  // namespace

// Returns usable ids without duplicates, in byte order. The provider's kind is settled once,
// before the loop, and holds for the whole list.
std::vector<std::string> sanitize_model_ids_for_provider(const core::settings::Settings& settings,
                                                         std::string_view provider, std::vector<std::string> ids) {
  const bool custom = is_custom_server(settings, provider);
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (auto& raw : ids) {
    // Normalizing comes before the check and the duplicate test, so "models/gpt-4" and "gpt-4" end
    // up as one entry.
    std::string id = normalize_model_id(raw);
    const bool usable = custom ? is_safe_model_id(id) && !looks_like_embedding_model_id(id) : looks_like_model_id(id);
    if (usable && seen.insert(id).second) kept.push_back(std::move(id));
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Adds fetched ids to the known models. Known ones go in first, so when both sides have an id the
// known entry, with its details, is kept and no model is synthesized for it.
std::vector<provider::Model> merge_live_model_ids_with_settings(const provider::ModelRegistry& registry,
                                                                const core::settings::Settings& settings,
                                                                std::string_view provider,
                                                                const std::vector<provider::Model>& known,
                                                                std::vector<std::string> fetched) {
  const bool fold_case = login::normalize_provider_for_model_selection(provider) == "anthropic";
  // The folded text is used for comparison alone; a model keeps the spelling it came with.
  auto key_of = [fold_case](std::string_view id) { return fold_case ? core::text::ascii_lower(id) : std::string(id); };
  std::set<std::string, std::less<>> seen;
  std::vector<provider::Model> merged;
  for (const auto& model : known) {
    if (seen.insert(key_of(model.id)).second) merged.push_back(model);
  }
  for (const auto& id : sanitize_model_ids_for_provider(settings, provider, std::move(fetched))) {
    if (seen.insert(key_of(id)).second) {
      merged.push_back(synthesize_model_candidate_with_settings(registry, settings, provider, id));
    }
  }
  // Models with a lower catalogue rank come first, and ids decide between equal ranks, so the
  // order does not depend on which side a model came from.
  std::stable_sort(merged.begin(), merged.end(), [provider](const provider::Model& a, const provider::Model& b) {
    const auto rank_a = login::model_catalog_rank(provider, a.id);
    const auto rank_b = login::model_catalog_rank(provider, b.id);
    if (rank_a != rank_b) return rank_a < rank_b;
    return a.id < b.id;
  });
  return merged;
}

// Builds one entry per signed-in provider, in the order they are listed, whether or not a live
// answer exists for it.
std::vector<ProviderModels> authenticated_model_choices(const provider::ModelRegistry& registry,
                                                        const core::settings::Settings& settings,
                                                        const std::vector<ProviderLiveModels>& live) {
  std::vector<ProviderModels> out;
  for (auto& name : login::authenticated_providers_for_settings(settings)) {
    std::vector<provider::Model> own;
    for (const auto& model : registry.models()) {
      if (model.provider == name) own.push_back(model);
    }
    auto models = login::model_candidates_for_provider_auth_mode(registry, settings, name, own);
    // Matches on the provider name that fetch_shared left unchanged. A missing answer, or one
    // without ids, leaves the candidates from the registry and settings as they are.
    const auto answer = std::find_if(live.begin(), live.end(), [&](const auto& a) { return a.provider == name; });
    if (answer != live.end() && answer->model_ids) {
      models = merge_live_model_ids_with_settings(registry, settings, name, models, *answer->model_ids);
    }
    // The name is moved out here, so this must stay the last use of it in the loop.
    out.push_back({std::move(name), std::move(models)});
  }
  return out;
}

}  // namespace tamsu::runtime::live_models

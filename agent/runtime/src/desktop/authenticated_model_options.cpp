#include "tamsu/runtime/desktop/authenticated_model_options.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "tamsu/core/log.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/model_choice.hpp"
#include "tamsu/runtime/settings_view.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::desktop {

namespace {

using core::settings::Settings;
using provider::Model;
using ModelsByProvider = std::map<std::string, std::vector<Model>>;

// What the first blocking step finds.
struct Lookup {
  std::string key;
  std::shared_ptr<const ModelOptionList> cached;
  std::vector<std::string> providers;
};

bool same_models(const std::vector<Model>& a, const std::vector<Model>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Model& x, const Model& y) { return x.id == y.id && x.provider == y.provider; });
}

ModelsByProvider group_by_provider(const provider::ModelRegistry& registry) {
  ModelsByProvider grouped;
  for (const auto& model : registry.models()) grouped[model.provider].push_back(model);
  return grouped;
}

// The settings' default model, when both halves are set and the list lacks it.
void add_default_model(const Settings& settings, std::vector<Model>& models) {
  if (!settings.default_provider || !settings.default_model) return;
  const std::string provider = login::normalize_provider_for_model_selection(*settings.default_provider);
  std::string_view id = core::text::trim(*settings.default_model);
  const std::string prefix = provider + "/";
  if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  if (id.empty() || !login::model_id_allowed_for_active_auth(settings, provider, id)) return;
  const bool listed =
      std::any_of(models.begin(), models.end(), [&](const Model& m) { return m.provider == provider && m.id == id; });
  if (listed) return;
  const auto registry = login::model_registry_for_settings(settings);
  if (auto model = synthesize_live_model_candidate(registry, settings, provider, id)) models.push_back(*model);
}

std::optional<login::ProviderAuthMethod> provider_auth_method(const std::string& provider) {
  if (auto resolved = login::resolve_provider_auth(provider)) return resolved->method;
  return login::active_auth_method(provider);
}

ModelOptionList build_options(const Settings& settings, const std::vector<std::string>& providers,
                              const std::vector<live_models::ProviderLiveModels>& live) {
  const auto registry = login::model_registry_for_settings(settings);
  ModelsByProvider grouped = group_by_provider(registry);
  for (const auto& answer : live) {
    const auto found = grouped.find(answer.provider);
    const std::vector<Model> base = found == grouped.end() ? std::vector<Model>{} : found->second;
    auto candidates = login::model_candidates_for_provider_auth_mode(registry, settings, answer.provider, base);
    if (answer.model_ids) {
      grouped[answer.provider] = live_models::merge_live_model_ids_with_settings(registry, settings, answer.provider,
                                                                                 candidates, *answer.model_ids);
    } else if (!same_models(candidates, base)) {
      grouped[answer.provider] = std::move(candidates);
    }
  }
  std::vector<Model> models;
  for (auto& [provider, list] : grouped) {
    if (std::find(providers.begin(), providers.end(), provider) == providers.end()) continue;
    models.insert(models.end(), list.begin(), list.end());
  }
  add_default_model(settings, models);
  std::stable_sort(models.begin(), models.end(), [](const Model& a, const Model& b) {
    if (a.provider != b.provider) return a.provider < b.provider;
    return login::model_catalog_rank(a.provider, a.id) < login::model_catalog_rank(b.provider, b.id);
  });
  std::map<std::string, std::optional<login::ProviderAuthMethod>> methods;
  ModelOptionList options;
  options.reserve(models.size());
  for (const auto& model : models) {
    auto method = methods.find(model.provider);
    if (method == methods.end()) method = methods.emplace(model.provider, provider_auth_method(model.provider)).first;
    options.push_back(desktop_model_option_from_model(model, method->second));
  }
  return options;
}

}  // namespace

namespace {

// `settings` none: the runtime view of `cwd`, read in the same pool job as
// the key, so a cache hit is one hop to the pool and back.
asio::awaitable<ModelOptionList> options_for(std::filesystem::path cwd, std::optional<Settings> settings,
                                             live_models::LiveModelOrigins origins, DesktopModelOptionsCache& cache) {
  try {
    auto look = [&cwd, &settings, &cache]() {
      if (!settings) settings = load_runtime_settings(cwd);
      Lookup found;
      const login::AuthStore store = login::load_auth();
      found.key = desktop_model_options_cache_key(cwd, *settings, store);
      found.cached = cache.find(found.key);
      if (!found.cached) found.providers = login::authenticated_providers_for_settings_in_store(store, *settings);
      return found;
    };
    Lookup found = co_await tools::run_blocking_as_thrown(std::move(look));
    if (found.cached) co_return *found.cached;

    std::vector<live_models::ProviderLiveModels> live;
    if (!found.providers.empty()) {
      auto fetch = live_models::fetch_authenticated_provider_model_ids(*settings, std::move(origins));
      live = co_await std::move(fetch);
    }
    auto build = [&settings, &found, &live]() { return build_options(*settings, found.providers, live); };
    ModelOptionList options = co_await tools::run_blocking_as_thrown(std::move(build));
    cache.store(found.key, options);
    co_return options;
  } catch (const std::exception& e) {
    core::log::module_logger("tamsu_runtime::desktop")->warn("model options unavailable: {}", e.what());
  }
  co_return ModelOptionList{};
}

}  // namespace

asio::awaitable<ModelOptionList> authenticated_model_options(std::filesystem::path cwd,
                                                             live_models::LiveModelOrigins origins,
                                                             DesktopModelOptionsCache& cache) {
  auto computing = options_for(std::move(cwd), std::nullopt, std::move(origins), cache);
  co_return co_await std::move(computing);
}

asio::awaitable<ModelOptionList> authenticated_model_options_for_settings(std::filesystem::path cwd, Settings settings,
                                                                          live_models::LiveModelOrigins origins,
                                                                          DesktopModelOptionsCache& cache) {
  auto computing = options_for(std::move(cwd), std::move(settings), std::move(origins), cache);
  co_return co_await std::move(computing);
}

}  // namespace tamsu::runtime::desktop

/*
 * Builds the list of model choices for a folder from the registry, the settings, the stored
 * credentials and the ids that providers report live. A lookup first obtains its inputs, either
 * from a per-folder store guarded by change stamps or by reading them on the blocking pool, then
 * looks for a finished list under their key in the caller's cache. Only a miss there leads to the
 * live fetch and the build, whose result is cached with the failures of single providers. The
 * public functions wrap this one path and differ in whether settings are passed in or handed back.
 */
#include "tamsu/runtime/desktop/authenticated_model_options.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "stamped_folders.hpp"
#include "tamsu/core/env_version.hpp"
#include "tamsu/core/fs/change_watch.hpp"
#include "tamsu/core/log.hpp"
#include "tamsu/core/storage/sources.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/model_choice.hpp"
#include "tamsu/runtime/project_trust.hpp"
#include "tamsu/runtime/settings_view.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::desktop {

namespace {

using core::settings::Settings;
using provider::Model;
using ModelsByProvider = std::map<std::string, std::vector<Model>>;

// Compares provider and id in order and nothing else, so lists that differ only in other model
// fields count as the same and build_options keeps the registry's entries.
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
  // One half alone does not identify a model, so nothing is added.
  if (!settings.default_provider || !settings.default_model) return;
  const std::string provider = login::normalize_provider_for_model_selection(*settings.default_provider);
  std::string_view id = core::text::trim(*settings.default_model);
  // The saved id may repeat its provider: with provider "p", both "p/m" and "m" end as "m", the
  // form compared with the list below.
  const std::string prefix = provider + "/";
  if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  if (id.empty() || !login::model_id_allowed_for_active_auth(settings, provider, id)) return;
  const bool listed =
      std::any_of(models.begin(), models.end(), [&](const Model& m) { return m.provider == provider && m.id == id; });
  if (listed) return;
  const auto registry = login::model_registry_for_settings(settings);
  // Reached only when the model is allowed but unlisted; if no candidate can be made from the
  // settings, the list stays as it was.
  if (auto model = synthesize_live_model_candidate(registry, settings, provider, id)) models.push_back(*model);
}

// The method of the credentials that actually resolve comes first; the active method is asked for
// only when none resolve.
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
    // A provider the registry does not know starts from an empty list, so its live ids can still
    // form a group. The copy also keeps `base` independent of the assignments to `grouped` below.
    const std::vector<Model> base = found == grouped.end() ? std::vector<Model>{} : found->second;
    auto candidates = login::model_candidates_for_provider_auth_mode(registry, settings, answer.provider, base);
    // Live ids replace the provider's group. Without them, the candidates for its sign-in mode
    // stand in, and the group is touched only if they differ from the registry's models.
    if (answer.model_ids) {
      grouped[answer.provider] = live_models::merge_live_model_ids_with_settings(registry, settings, answer.provider,
                                                                                 candidates, *answer.model_ids);
    } else if (!same_models(candidates, base)) {
      grouped[answer.provider] = std::move(candidates);
    }
  }
  std::vector<Model> models;
  for (auto& [provider, list] : grouped) {
    // The registry also groups models of providers that are not in the authenticated list; those
    // are dropped here.
    if (std::find(providers.begin(), providers.end(), provider) == providers.end()) continue;
    models.insert(models.end(), list.begin(), list.end());
  }
  add_default_model(settings, models);
  // Sorting comes after the default model is appended, so that model lands among its provider's
  // others and not at the end. Equal ranks keep their earlier order.
  std::stable_sort(models.begin(), models.end(), [](const Model& a, const Model& b) {
    if (a.provider != b.provider) return a.provider < b.provider;
    return login::model_catalog_rank(a.provider, a.id) < login::model_catalog_rank(b.provider, b.id);
  });
  // The method is looked up once per provider, not per model; an empty answer is remembered too.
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

// What a lookup is computed from.
struct Inputs {
  // Shared and const, so the stored copy and running lookups can use one settings object without
  // copying it.
  std::shared_ptr<const Settings> settings;
  // Names the finished list in DesktopModelOptionsCache; it is derived from the folder, the
  // settings and the credentials.
  std::string key;
  std::vector<std::string> providers;
};

// Each folder's inputs.
detail::StampedFolders<Inputs>& stamped_inputs() {
  static detail::StampedFolders<Inputs> cache;
  return cache;
}

// The settings' and the trust list's sources; none when they cannot be followed.
std::optional<core::fs::ChangeStamp> watch_settings(const std::filesystem::path& cwd) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(cwd, ec);
  if (ec) return std::nullopt;
  auto sources = core::config::settings_sources(dir);
  // The trust list is followed as well, so a change to it also makes the stored inputs stale.
  sources.push_back({trust_list_path(), true});
  return core::fs::watch_changes(sources);
}

// `given` none: the runtime view of `cwd`, read with a stamp taken before.
Inputs read_inputs(const std::filesystem::path& cwd, const std::optional<Settings>& given) {
  // Taken before any reading, so a change to the environment during the reads is not recorded as
  // already seen.
  const std::uint64_t env_version = core::env::version();
  std::optional<core::fs::ChangeStamp> stamp;
  Inputs inputs;
  // Settings passed in leave `stamp` empty, which keeps them out of the folder store: they need
  // not match what the folder's files say.
  if (given) {
    inputs.settings = std::make_shared<const Settings>(*given);
  } else {
    stamp = watch_settings(cwd);
    const Settings global = Settings::load_global();
    if (stamp) {
      // Where the credentials are kept depends on the global settings, so this watch has to wait
      // for them, yet it must start before load_auth reads the store.
      auto auth = core::fs::watch_changes(core::config::auth_sources(global.storage));
      if (auth) {
        stamp->merge(*auth);
      } else {
        // If the credentials cannot be followed, a stored result could go stale unnoticed, so the
        // whole stamp is given up and the next lookup reads again.
        stamp.reset();
      }
    }
    inputs.settings = std::make_shared<const Settings>(runtime_settings_view(global, Settings::load_project(cwd), cwd));
  }
  const login::AuthStore store = login::load_auth();
  inputs.key = desktop_model_options_cache_key(cwd, *inputs.settings, store);
  inputs.providers = login::authenticated_providers_for_settings_in_store(store, *inputs.settings);
  if (stamp) stamped_inputs().store(display_path(cwd), *std::move(stamp), env_version, inputs);
  return inputs;
}

// `settings` none: the runtime view of `cwd`; a folder whose sources have not
// changed since it was last read goes to the pool only to build its list.
asio::awaitable<ModelOptionsWithSettings> options_for(std::filesystem::path cwd, std::optional<Settings> settings,
                                                      live_models::LiveModelOrigins origins,
                                                      DesktopModelOptionsCache& cache) {
  // Declared outside the try block so that a failure after the inputs were read can still return
  // the settings; it stays null if reading them failed.
  std::shared_ptr<const Settings> used;
  try {
    std::optional<Inputs> found;
    if (!settings) found = stamped_inputs().find(display_path(cwd));
    if (!found) {
      // The captured references stay valid because this coroutine's frame holds both values while
      // it waits for the pool.
      auto read = [&cwd, &settings] { return read_inputs(cwd, settings); };
      found = co_await tools::run_blocking_as_thrown(std::move(read));
    }
    used = found->settings;
    if (auto cached = cache.find(found->key)) {
      ModelOptionsWithSettings hit{used, *cached, cache.failures(found->key)};
      co_return hit;
    }

    std::vector<live_models::ProviderLiveModels> live;
    // With no authenticated provider the fetch is skipped, but the build still runs and its list
    // is cached.
    if (!found->providers.empty()) {
      auto fetch = live_models::fetch_authenticated_provider_model_ids(*used, std::move(origins));
      live = co_await std::move(fetch);
    }
    auto build = [&used, &found, &live]() { return build_options(*used, found->providers, live); };
    ModelOptionList options = co_await tools::run_blocking_as_thrown(std::move(build));
    ModelListFailures failures;
    // A provider that fails does not fail the lookup; its failure is kept beside the options, so a
    // later cache hit reports it too.
    for (const auto& answer : live)
      if (answer.failure) failures.emplace(answer.provider, *answer.failure);
    // Must come before the next statement, which moves both values away.
    cache.store(found->key, options, failures);
    ModelOptionsWithSettings built{used, std::move(options), std::move(failures)};
    co_return built;
  } catch (const std::exception& e) {
    core::log::module_logger("tamsu_runtime::desktop")->warn("model options unavailable: {}", e.what());
  }
  // A failed lookup ends as an empty list that is not cached, so the next call tries again.
  ModelOptionsWithSettings none{used, {}};
  co_return none;
}

}  // namespace

// The cache is held by reference throughout, so it must outlive the awaited call. A failure shows
// here only as an empty list.
asio::awaitable<ModelOptionList> authenticated_model_options(std::filesystem::path cwd,
                                                             live_models::LiveModelOrigins origins,
                                                             DesktopModelOptionsCache& cache) {
  auto computing = options_for(std::move(cwd), std::nullopt, std::move(origins), cache);
  ModelOptionsWithSettings found = co_await std::move(computing);
  co_return std::move(found.options);
}

// The settings returned are the ones the list was computed from, which spares the caller a second
// read that might differ. They can be null after a failure.
asio::awaitable<ModelOptionsWithSettings> authenticated_model_options_with_settings(
    std::filesystem::path cwd, live_models::LiveModelOrigins origins, DesktopModelOptionsCache& cache) {
  auto computing = options_for(std::move(cwd), std::nullopt, std::move(origins), cache);
  co_return co_await std::move(computing);
}

// Goes past the per-folder store in both directions, but still shares finished lists through the
// cache when the key matches.
asio::awaitable<ModelOptionList> authenticated_model_options_for_settings(std::filesystem::path cwd, Settings settings,
                                                                          live_models::LiveModelOrigins origins,
                                                                          DesktopModelOptionsCache& cache) {
  auto computing = options_for(std::move(cwd), std::move(settings), std::move(origins), cache);
  ModelOptionsWithSettings found = co_await std::move(computing);
  co_return std::move(found.options);
}

}  // namespace tamsu::runtime::desktop

/*
 * Works out which credentials a provider has, where they come from and which one is used. Three
 * places are consulted: the auth store, environment variables named in the provider table, and the
 * user's settings, with local endpoints that need no key counted as configured. The functions
 * taking an AuthStore hold the logic, and most of the others load the store once and pass it on,
 * so that one answer rests on one snapshot. The same store also feeds cached Copilot models into
 * the model registry.
 */
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/credentials/loaded_store.hpp"

#include <algorithm>

#include "credential_text.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::runtime::login {

namespace {

bool has_method(const std::vector<ProviderAuthMethod>& methods, ProviderAuthMethod method) {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// Returns the environment method the user chose, if one is recorded. The record may outlast the
// variable itself, so callers check that the method is still set or try to resolve it. The key
// must already be a normalized provider name.
std::optional<ProviderAuthMethod> env_selection(const AuthStore& store, const std::string& provider) {
  auto it = store.active_env_auth_methods.find(provider);
  if (it == store.active_env_auth_methods.end()) return std::nullopt;
  return it->second;
}

// An explicit environment choice wins if its variable is still set, then the store, then any
// variable. With both a stored key and a set variable but no recorded choice, the answer is
// therefore AuthFile.
std::optional<AuthSource> auth_source_in_store(const AuthStore& store, std::string_view provider) {
  std::string p = normalize_provider_for_model_selection(provider);
  auto env_methods = env_auth_methods_for_provider(p);
  if (auto selected = env_selection(store, p); selected && has_method(env_methods, *selected)) {
    return AuthSource::Environment;
  }
  if (!stored_auth_methods_for_store(store, p).empty()) return AuthSource::AuthFile;
  if (!env_methods.empty()) return AuthSource::Environment;
  return std::nullopt;
}

bool needs_no_credential(std::string_view provider) {
  auto base = local_openai_provider_base_url(provider);
  // The base address is passed as a view into base, which lives until the call returns.
  return provider_allows_no_auth(provider, base ? std::optional<std::string_view>(*base) : std::nullopt);
}

std::vector<std::string> authenticated_in_store(const AuthStore& store) {
  std::vector<std::string> out;
  for (const auto& meta : provider_table()) {
    // Providers appear in table order, and ids that normalize to the same name are listed once.
    if (auth_source_in_store(store, meta.id) || needs_no_credential(meta.id)) push_unique_provider(out, meta.id);
  }
  return out;
}

// Lists the stored profiles and the set environment methods of one provider as options, marks the
// active ones and sorts them for display.
std::vector<ProviderAuthOptionSummary> option_summaries_in_store(const AuthStore& store, std::string_view provider) {
  std::string p = normalize_provider_for_model_selection(provider);
  std::vector<ProviderAuthOptionSummary> out;
  for (auto& stored : stored_auth_profiles_in_store(store, p)) {
    out.push_back(ProviderAuthOptionSummary{stored.created_at_ms, stored.updated_at_ms, std::move(stored.profile_id),
                                            std::move(stored.account_label), std::move(stored.authority), stored.method,
                                            AuthSource::AuthFile, stored.active});
  }
  auto env_methods = env_auth_methods_for_provider(p);
  auto selected = env_selection(store, p);
  // At most one environment method is marked active. A recorded choice counts while its variable
  // is set; with no recorded choice the first method is taken, but only if the store has no active
  // method either. A recorded choice whose variable is gone marks none.
  std::optional<ProviderAuthMethod> active_env;
  if (selected && has_method(env_methods, *selected)) {
    active_env = selected;
  } else if (!selected && !active_auth_method_in_store(store, p) && !env_methods.empty()) {
    active_env = env_methods.front();
  }
  for (auto method : env_methods) {
    ProviderAuthOptionSummary option;
    option.method = method;
    option.source = AuthSource::Environment;
    // An empty active_env compares unequal to every method, so no option is marked in that case.
    option.active = active_env == method;
    out.push_back(std::move(option));
  }
  // Sorts active options first, then stored before environment, then newest first, then by label.
  // Environment options have no times and count as 0, so among themselves the label decides. A
  // profile without a creation time uses its update time instead.
  std::stable_sort(out.begin(), out.end(), [](const ProviderAuthOptionSummary& a, const ProviderAuthOptionSummary& b) {
    if (a.active != b.active) return a.active;
    if (a.source != b.source) return a.source == AuthSource::AuthFile;
    auto ta = a.created_at_ms.value_or(a.updated_at_ms.value_or(0));
    auto tb = b.created_at_ms.value_or(b.updated_at_ms.value_or(0));
    if (ta != tb) return ta > tb;
    return auth_method_label(a.method) < auth_method_label(b.method);
  });
  return out;
}

}  // namespace

bool env_value_is_set(const std::string& name) {
  auto value = detail::env_text(name);
  // A variable that exists but holds only blanks counts as unset.
  return value && !core::text::is_blank(*value);
}

// The result follows the order of the provider table, which matters because
// option_summaries_in_store takes the first element as the default. An unknown provider gives an
// empty list.
std::vector<ProviderAuthMethod> env_auth_methods_for_provider(std::string_view provider) {
  std::vector<ProviderAuthMethod> out;
  const auto* meta = find_provider(normalize_provider_for_model_selection(provider));
  if (!meta) return out;
  for (const auto& credential : meta->env_credentials) {
    for (std::string_view variable : credential.variables) {
      if (!variable.empty() && env_value_is_set(std::string(variable))) {
        out.push_back(credential.method);
        // One set variable is enough for a credential; going on would add its method again for
        // each alternative name.
        break;
      }
    }
  }
  return out;
}

std::optional<AuthSource> auth_source(std::string_view provider) { return auth_source_in_store(load_auth(), provider); }

// Compares and stores normalized names, so two aliases of one provider produce a single entry.
// Entries already in the list are expected to be normalized too.
void push_unique_provider(std::vector<std::string>& providers, std::string_view provider) {
  std::string p = normalize_provider_for_model_selection(provider);
  if (std::find(providers.begin(), providers.end(), p) == providers.end()) providers.push_back(std::move(p));
}

std::vector<std::string> authenticated_providers() { return authenticated_in_store(load_auth()); }

bool provider_configured_for_settings(const core::settings::Settings& settings, std::string_view provider) {
  return provider_configured_for_settings_in_store(load_auth(), settings, provider);
}

// Tells whether a provider can be used once the settings are taken into account. Stored and
// environment credentials are tried first, then key variables named in the settings, and last an
// overridden address that may need no key.
bool provider_configured_for_settings_in_store(const AuthStore& store, const core::settings::Settings& settings,
                                               std::string_view provider) {
  if (auth_source_in_store(store, provider) || needs_no_credential(provider)) return true;
  if (settings.providers) {
    const core::settings::ProviderOverride* with_base = nullptr;
    for (const auto& entry : *settings.providers) {
      if (!provider_names_match(entry.name, provider)) continue;
      // A set key variable settles the matter at once, even if an earlier matching entry had only
      // a base address. That is why the address is remembered and judged after the loop.
      if (entry.api_key_env && env_value_is_set(*entry.api_key_env)) return true;
      if (!with_base && entry.base_url) with_base = &entry;
    }
    // The first matching override with an address decides, and the addresses of custom models are
    // then not looked at.
    if (with_base) return provider_allows_no_auth(provider, *with_base->base_url);
  }
  if (settings.models) {
    for (const auto& model : *settings.models) {
      // Likewise the first matching model that has an address gives the answer, even when that
      // answer is no.
      if (provider_names_match(model.provider, provider) && model.base_url) {
        return provider_allows_no_auth(provider, *model.base_url);
      }
    }
  }
  return needs_no_credential(provider);
}

std::vector<std::string> authenticated_providers_for_settings(const core::settings::Settings& settings) {
  return authenticated_providers_for_settings_in_store(load_auth(), settings);
}

std::vector<std::string> authenticated_providers_for_settings_in_store(const AuthStore& store,
                                                                       const core::settings::Settings& settings) {
  // Providers found without the settings come first, followed by those from the provider overrides
  // and then from the custom models, without repeats.
  std::vector<std::string> out = authenticated_in_store(store);
  if (settings.providers) {
    for (const auto& entry : *settings.providers) {
      if (provider_configured_for_settings_in_store(store, settings, entry.name)) push_unique_provider(out, entry.name);
    }
  }
  if (settings.models) {
    for (const auto& model : *settings.models) {
      if (provider_configured_for_settings_in_store(store, settings, model.provider)) {
        push_unique_provider(out, model.provider);
      }
    }
  }
  return out;
}

std::string provider_auth_status_summary(std::string_view provider) {
  AuthStore store = load_auth();
  std::string p = normalize_provider_for_model_selection(provider);
  auto stored = stored_auth_methods_for_store(store, p);
  auto env = env_auth_methods_for_provider(p);
  bool oauth = has_method(stored, ProviderAuthMethod::OAuth) || has_method(env, ProviderAuthMethod::OAuth);
  bool api_key = has_method(stored, ProviderAuthMethod::ApiKey) || has_method(env, ProviderAuthMethod::ApiKey);
  // The active method is named only when both kinds are present, since with one kind there is
  // nothing to tell apart.
  if (oauth && api_key) {
    std::optional<ProviderAuthMethod> active;
    for (const auto& option : option_summaries_in_store(store, p)) {
      if (option.active) {
        active = option.method;
        break;
      }
    }
    // If no option is marked active, the store's own active method is shown, and the suffix is
    // left out if that is missing as well.
    if (!active) active = active_auth_method_in_store(store, p);
    std::string text = "[OAuth + API key configured]";
    if (active) text += " \xE2\x80\xA2 active: " + std::string(auth_method_label(*active));
    return text;
  }
  if (oauth) return "[OAuth configured]";
  if (api_key) return "[API key configured]";
  return needs_no_credential(p) ? "[local endpoint; no API key required]" : "[not authenticated]";
}

std::vector<ProviderAuthOptionSummary> provider_auth_option_summaries_in_store(const AuthStore& store,
                                                                               std::string_view provider) {
  return option_summaries_in_store(store, provider);
}

std::vector<ProviderAuthOptionSummary> provider_auth_option_summaries(std::string_view provider) {
  return option_summaries_in_store(load_auth(), provider);
}

void add_cached_github_copilot_models(provider::ModelRegistry& registry) {
  add_cached_github_copilot_models(registry, load_auth());
}

void add_cached_github_copilot_models(provider::ModelRegistry& registry, const AuthStore& store) {
  auto cached = github_copilot_status(store).cached_models;
  if (cached.empty()) return;
  std::string base_url = github_copilot_api_base_url(store);
  for (const auto& id : cached) {
    // Models already in the registry are kept as they are, so a cached id never replaces an entry
    // the user defined.
    if (registry.find("github-copilot", id)) continue;
    registry.add(provider::text_model(id, id, "github-copilot", provider::ApiKind::ChatCompletions, 128000, 16384,
                                      base_url, /*reasoning=*/true, provider::ModelCost{}));
  }
}

provider::ModelRegistry model_registry_for_settings(const core::settings::Settings& settings) {
  return model_registry_for_settings(settings, load_auth());
}

provider::ModelRegistry model_registry_for_settings(const core::settings::Settings& settings, const AuthStore& store) {
  provider::ModelRegistry registry;
  // Custom models must be loaded before the cached ones, because the cached ones skip ids that are
  // already present.
  registry.load_custom_models(settings);
  add_cached_github_copilot_models(registry, store);
  return registry;
}

// Finds a usable credential of one given kind. Copilot OAuth has its own resolver and returns
// before the store is loaded here.
std::optional<ResolvedProviderAuth> resolve_provider_auth_method(std::string_view provider, ProviderAuthMethod method) {
  std::string p = normalize_provider_for_model_selection(provider);
  if (p == "github-copilot" && method == ProviderAuthMethod::OAuth) return resolve_github_copilot_auth();
  AuthStore store = load_auth();
  // An environment choice recorded for this method puts the variable ahead of the stored profile.
  // Otherwise the profile is tried first and the variable serves as the fallback. With no recorded
  // choice the comparison is simply false.
  if (env_selection(store, p) == method) {
    if (auto found = resolve_env_provider_auth(p, method)) return found;
  }
  if (const auto* profile = stored_auth_profile_for_method(store, p, method)) {
    if (auto found = resolve_stored_profile_auth(p, *profile)) return found;
  }
  return resolve_env_provider_auth(p, method);
}

std::optional<ResolvedProviderAuth> resolve_provider_runtime_auth_choice(std::string_view provider,
                                                                         std::string_view choice) {
  // These fixed choices name a kind of credential rather than a profile; any other text is passed
  // on to resolve_provider_auth_choice.
  if (choice == "local-active-api-key" || choice == "ios-api-key") {
    return resolve_provider_auth_method(provider, ProviderAuthMethod::ApiKey);
  }
  if (choice == "local-active-oauth") return resolve_provider_auth_method(provider, ProviderAuthMethod::OAuth);
  return resolve_provider_auth_choice(provider, choice);
}

}  // namespace tamsu::runtime::login

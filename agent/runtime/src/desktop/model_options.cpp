/*
 * Resolves model text to a provider model, describes models as options for the desktop, and caches
 * option lists. Resolution throws DesktopRuntimeError when nothing fits, while the cache answers a
 * miss with an empty result. The cache key spells out the directory, defaults, sign-ins, custom
 * models and providers, so a change in one of those parts leads to a different key instead of a
 * stale list. One mutex guards the cached entries.
 */
#include "tamsu/runtime/desktop/model_options.hpp"
#include "tamsu/runtime/credentials/loaded_store.hpp"
#include "tamsu/runtime/desktop/shared_reads.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/thinking_level.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/model_choice.hpp"
#include "tamsu/runtime/model_resolution.hpp"
#include "tamsu/runtime/thinking.hpp"

namespace tamsu::runtime::desktop {

namespace text = core::text;
using core::settings::Settings;

namespace {

bool matches_without_case(const provider::Model& model, std::string_view wanted) {
  return text::ascii_iequals(model.id, wanted) || text::ascii_iequals(model.name, wanted);
}

// A method other than OAuth reads as "api-key"; the text only serves to tell cache keys apart.
std::string_view method_key(std::optional<login::ProviderAuthMethod> method) {
  if (!method) return "unknown";
  return *method == login::ProviderAuthMethod::OAuth ? "oauth" : "api-key";
}

}  // namespace

// The value is the form resolve_model_candidate splits at its first slash, so ids may contain
// slashes themselves: provider p with id org/m gives "p/org/m", which splits back into p and
// org/m.
DesktopChatModelOption desktop_model_option_from_model(const provider::Model& model,
                                                       std::optional<login::ProviderAuthMethod> method) {
  DesktopChatModelOption o;
  o.provider = model.provider;
  o.provider_label = login::provider_display_name(model.provider);
  o.value = model.provider + "/" + model.id;
  o.label = model.id;
  o.detail = o.provider_label + " \u2022 " + model.name;
  for (auto level : thinking_levels_for_model(model, method))
    o.thinking_levels.emplace_back(core::thinking_level_name(level));
  return o;
}

// The configured check comes first, so no candidate is made up for a provider the settings can't
// use.
std::optional<provider::Model> synthesize_live_model_candidate(const provider::ModelRegistry& registry,
                                                               const Settings& settings, std::string_view provider,
                                                               std::string_view model_id) {
  if (!login::provider_configured_for_settings(settings, provider)) return std::nullopt;
  return synthesize_model_candidate_with_settings(registry, settings, provider, model_id);
}

// Text with a slash is read as provider/model and either resolves that way or throws; it never
// reaches the search by bare name at the end. Bare text is tried with the hinted provider first,
// then with the other usable models.
provider::Model resolve_model_candidate(const Settings& settings, std::string_view value,
                                        std::optional<std::string_view> provider_hint) {
  const std::string wanted(text::trim(value));
  if (wanted.empty()) throw DesktopRuntimeError("Model cannot be empty");
  const provider::ModelRegistry registry = login::model_registry_for_settings(settings);
  const std::size_t slash = wanted.find('/');

  // With a local provider P as the hint, "org/m" goes to P whole as long as org is not itself a
  // configured provider. "P/org/m" skips this step and is split below into P and org/m. If no
  // candidate comes of it, the split below is still tried.
  if (slash != std::string::npos && provider_hint) {
    const std::string_view named = std::string_view(wanted).substr(0, slash);
    // Local servers report ids that contain "/": take the whole text as one.
    if (login::is_local_openai_provider(*provider_hint) && !login::provider_configured_for_settings(settings, named) &&
        !wanted.starts_with(std::string(*provider_hint) + "/")) {
      if (auto live = synthesize_live_model_candidate(registry, settings, *provider_hint, wanted)) return *live;
    }
  }
  if (slash != std::string::npos) {
    const std::string provider_id = wanted.substr(0, slash);
    const std::string model_id = wanted.substr(slash + 1);
    // Tested before the lookup, so a model ruled out by the sign-in method gets its own message
    // instead of "Unknown model".
    if (!login::model_id_allowed_for_active_auth(settings, provider_id, model_id)) {
      throw DesktopRuntimeError(
          fmt::format("Model is not available for the active {} auth method: {}", provider_id, model_id));
    }
    const bool configured = login::provider_configured_for_settings(settings, provider_id);
    if (configured) {
      // An exact id wins over a fuzzy match, and a candidate is synthesized only when the registry
      // has neither. Models are returned by value because the registry is local to this call.
      if (const auto* exact = registry.find(provider_id, model_id)) return *exact;
      if (const auto* fuzzy = registry.find_fuzzy(model_id, provider_id)) return *fuzzy;
      if (auto live = synthesize_live_model_candidate(registry, settings, provider_id, model_id)) return *live;
    }
    throw DesktopRuntimeError("Unknown model: " + wanted);
  }
  const auto usable = login::authenticated_model_candidates(settings);
  // The hint is a preference, not a filter: if its provider yields nothing, the loop over all
  // usable models still runs. A synthesized candidate of the hinted provider comes before another
  // provider's listed model of the same name.
  if (provider_hint) {
    for (const auto& model : usable) {
      if (model.provider == *provider_hint && matches_without_case(model, wanted)) return model;
    }
    if (login::model_id_allowed_for_active_auth(settings, *provider_hint, wanted)) {
      if (auto live = synthesize_live_model_candidate(registry, settings, *provider_hint, wanted)) return *live;
    }
  }
  // The first match in list order wins when several providers offer the same id or name.
  for (const auto& model : usable) {
    if (matches_without_case(model, wanted)) return model;
  }
  throw DesktopRuntimeError("Unknown model: " + wanted);
}

std::vector<std::string> desktop_thinking_levels_for_model_id(const Settings& settings, std::string_view provider,
                                                              std::string_view model_id) {
  // Loaded once, so the registry and the auth method are taken from the same store.
  const login::AuthStore store = login::load_auth();
  return desktop_thinking_levels_for_model_id(settings, login::model_registry_for_settings(settings, store), store,
                                              provider, model_id);
}

std::vector<std::string> desktop_thinking_levels_for_model_id(const Settings& settings,
                                                              const provider::ModelRegistry& registry,
                                                              const login::AuthStore& store, std::string_view provider,
                                                              std::string_view model_id) {
  const provider::Model model = resolve_or_synthesize_model_with_settings(registry, settings, provider, model_id);
  std::optional<login::ProviderAuthMethod> method;
  // The method of the auth that actually resolves decides the levels; the store's active method
  // stands in when none resolves.
  if (auto auth = login::resolve_provider_auth_in_store(store, provider)) {
    method = auth->method;
  } else {
    method = login::active_auth_method_in_store(store, provider);
  }
  std::vector<std::string> out;
  for (auto level : thinking_levels_for_model(model, method)) out.emplace_back(core::thinking_level_name(level));
  return out;
}

// An override applies only to its own provider. Both names are normalized before the comparison,
// so aliases of one provider match, and nullopt means the choice is not meant for this model.
std::optional<login::ResolvedProviderAuth> resolve_auth_choice_override_for_model(std::string_view model_provider,
                                                                                  std::string_view requested_provider,
                                                                                  std::string_view requested_choice) {
  if (login::normalize_provider_for_model_selection(model_provider) !=
      login::normalize_provider_for_model_selection(requested_provider)) {
    return std::nullopt;
  }
  return login::resolve_provider_runtime_auth_choice(requested_provider, requested_choice);
}

// An entry exactly max_age_ old still counts. Expired entries are not erased here; they stay until
// they are replaced or cleared. The shared pointer keeps a returned list alive even if its entry
// is dropped meanwhile.
std::shared_ptr<const ModelOptionList> DesktopModelOptionsCache::find(std::string_view key) const {
  const auto now = clock_.instant();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.stored_at > max_age_) return nullptr;
  return it->second.options;
}

// Follows the same age rule as find. An empty result can mean no entry, an expired one, or a list
// that was stored without failures.
ModelListFailures DesktopModelOptionsCache::failures(std::string_view key) const {
  const auto now = clock_.instant();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.stored_at > max_age_) return {};
  return it->second.failures;
}

void DesktopModelOptionsCache::store(std::string key, ModelOptionList options, ModelListFailures failures) {
  // An empty list is not cached, nor are its failures, so it can't hide models until it expires.
  // An earlier entry under the key stays as it was.
  if (options.empty()) return;
  // Built before the lock is taken, to keep the locked part short. Storing under a known key
  // replaces the entry and restarts its age.
  Entry entry{clock_.instant(), std::make_shared<const ModelOptionList>(std::move(options)), std::move(failures)};
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

void DesktopModelOptionsCache::clear() {
  // Declared outside the locked block, so the old entries are destroyed after the mutex is
  // released.
  std::map<std::string, Entry, std::less<>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
  }
}

DesktopModelOptionsCache& desktop_model_options_cache() {
  // Built on the first call and shared by the whole process; C++ makes this initialization
  // thread-safe.
  static DesktopModelOptionsCache cache;
  return cache;
}

void clear_desktop_model_options_cache() { desktop_model_options_cache().clear(); }

std::string desktop_model_options_cache_key(const std::filesystem::path& cwd, const Settings& settings) {
  return desktop_model_options_cache_key(cwd, settings, login::load_auth());
}

// Joins the parts with "|". With a displayed directory of /w, default provider p, default model m
// and nothing else set, the key is "/w|default:p:m". A new setting that affects the options has to
// be added here, or lists cached before its change would still be found.
std::string desktop_model_options_cache_key(const std::filesystem::path& cwd, const Settings& settings,
                                            const login::AuthStore& store) {
  std::vector<std::string> parts;
  parts.push_back(display_path(cwd));
  parts.push_back("default:" + settings.default_provider.value_or("") + ":" + settings.default_model.value_or(""));
  for (const auto& provider : login::authenticated_providers_for_settings_in_store(store, settings)) {
    const auto method = login::active_auth_method_in_store(store, provider);
    std::optional<login::ProviderAuthOptionSummary> active;
    for (auto& option : login::provider_auth_option_summaries_in_store(store, provider)) {
      if (option.active) {
        active = std::move(option);
        break;
      }
    }
    // Used when no stored option is active for the provider. Otherwise the identity is the profile
    // id, else the account label, else the authority, so switching profiles changes the key.
    std::string source = "implicit", ident = "env-or-default";
    if (active) {
      source = active->source == login::AuthSource::Environment ? "environment" : "tamsu auth.json";
      ident = active->profile_id.value_or(active->account_label.value_or(active->authority.value_or("")));
    }
    parts.push_back(fmt::format("auth:{}:{}:{}:{}", provider, method_key(method), source, ident));
  }
  if (settings.models) {
    for (const auto& m : *settings.models) {
      std::string input;
      for (const auto& kind : m.input.value_or(std::vector<std::string>{})) input += kind + ",";
      // Unset limits become empty text and so differ from 0, whereas an unset reasoning flag reads
      // the same as false.
      parts.push_back(fmt::format("model:{}:{}:{}:{}:{}:{}:{}:{}:{}", m.provider, m.id, m.name.value_or(""),
                                  m.api.value_or(""), m.base_url.value_or(""),
                                  m.reasoning.value_or(false) ? "true" : "false",
                                  m.context_window ? std::to_string(*m.context_window) : "",
                                  m.max_tokens ? std::to_string(*m.max_tokens) : "", input));
    }
  }
  if (settings.providers) {
    for (const auto& p : *settings.providers) {
      // Only whether the variable holds a non-blank value enters the key, not the value: setting
      // or unsetting it changes the key, replacing one value by another does not.
      bool key_set = false;
      if (p.api_key_env) {
        auto value = core::env::get(*p.api_key_env);
        key_set = value && !text::is_blank(*value);
      }
      std::string headers;
      for (const auto& [name, value] : p.headers.value_or(std::map<std::string, std::string>{})) {
        headers += name + "=" + value + ",";
      }
      parts.push_back(fmt::format("provider:{}:{}:{}:{}:{}:{}", p.name, p.base_url.value_or(""), p.api.value_or(""),
                                  p.api_key_env.value_or(""), headers, key_set ? "true" : "false"));
    }
  }
  return fmt::format("{}", fmt::join(parts, "|"));
}

}  // namespace tamsu::runtime::desktop

/*
 * Finds the credential to use for a provider, from the environment or from the saved profiles, and
 * renews OAuth tokens that are about to run out. resolve_provider_auth is the general entry: it
 * sends Copilot to its own path and others through a fixed order of preferences in the loaded
 * store. resolve_provider_auth_choice instead takes one named source and does not fall back to
 * another. An empty result means that no usable credential was found, whatever the cause.
 */
#include "tamsu/runtime/credentials/resolve.hpp"

#include "copilot_session.hpp"
#include "credential_text.hpp"
#include "extras.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/shared_refresh.hpp"

namespace tamsu::runtime::login {

namespace {

// Tokens with a minute or less left count as expired, so that one handed out does not run out
// during the request.
constexpr std::int64_t kExpiryMarginMs = 60'000;

ProviderAuthMethod other(ProviderAuthMethod m) {
  return m == ProviderAuthMethod::OAuth ? ProviderAuthMethod::ApiKey : ProviderAuthMethod::OAuth;
}

// Copilot profiles need a runtime token made from the saved login, so they can't take the general
// path.
std::optional<ResolvedProviderAuth> resolve_profile(std::string_view provider, const AuthProfile& profile) {
  if (normalize_provider_for_model_selection(provider) == "github-copilot") {
    return resolve_github_copilot_profile_auth(profile);
  }
  return resolve_stored_profile_auth(provider, profile);
}

// Fixes the source to the auth file and the method to OAuth, so it suits saved profiles only;
// tokens from the environment are built in resolve_env_provider_auth.
ResolvedProviderAuth copilot_result(std::string token, std::optional<std::string> login, std::string authority) {
  return ResolvedProviderAuth{"github-copilot",         std::move(token),     std::nullopt,
                              std::move(login),         std::move(authority), AuthSource::AuthFile,
                              ProviderAuthMethod::OAuth};
}

}  // namespace

// The provider is folded first, so "openai-codex" asked for an API key reads OPENAI_API_KEY. The
// result carries the rule's own provider name, which can differ from the one asked for.
std::optional<ResolvedProviderAuth> resolve_env_provider_auth(std::string_view provider, ProviderAuthMethod method) {
  std::string p = normalize_provider_for_model_selection(provider);
  const auto* meta = find_provider(p);
  if (!meta) return std::nullopt;
  for (const auto& rule : meta->env_credentials) {
    if (rule.method != method) continue;
    for (std::string_view variable : rule.variables) {
      if (variable.empty()) continue;
      auto value = detail::env_text(std::string(variable));
      // For Anthropic a value of two spaces is skipped and the next variable tried; for Groq the
      // same value is returned as the key.
      if (!value || (rule.blank_is_unset ? core::text::is_blank(*value) : value->empty())) continue;
      return ResolvedProviderAuth{std::string(rule.result_provider),
                                  std::move(*value),
                                  std::nullopt,
                                  std::nullopt,
                                  std::nullopt,
                                  AuthSource::Environment,
                                  method};
    }
    // The first rule for the method is final, so a second rule with the same method in one row
    // would not be reached.
    return std::nullopt;
  }
  return std::nullopt;
}

// An API key is returned as stored, even when blank, while an OAuth entry is checked for age and
// renewed if needed. Calling this can therefore block on a refresh.
std::optional<ResolvedProviderAuth> resolve_stored_profile_auth(std::string_view provider, const AuthProfile& profile) {
  std::string key = provider_storage_key(normalize_provider_for_model_selection(provider), profile.method);
  if (const auto* api_key = std::get_if<ApiKeyEntry>(&profile.entry)) {
    return ResolvedProviderAuth{key,          api_key->key,         std::nullopt,  std::nullopt,
                                std::nullopt, AuthSource::AuthFile, profile.method};
  }
  const auto* oauth = std::get_if<OAuthEntry>(&profile.entry);
  if (!oauth) return std::nullopt;
  auto account_id = extra_string(oauth->extras, "accountId");
  auto domain = extra_string(oauth->extras, "domain");
  // The account id doubles as the login when there is one; the saved login is only the fallback.
  auto login = account_id ? account_id : extra_string(oauth->extras, "login");

  std::string credential;
  // With the clock at 1,000,000 ms the limit is 1,060,000: a token expiring exactly then is
  // refreshed, one expiring at 1,060,001 is used as it is. The saturating sum can't wrap round to
  // a small limit.
  if (oauth->expires <= detail::saturating_add(core::now_ms(), kExpiryMarginMs)) {
    // The stale access token is never handed out.
    if (core::text::is_blank(oauth->refresh)) return std::nullopt;
    auto renewed = try_refresh_sync(key, oauth->refresh, profile.id);
    if (!renewed) return std::nullopt;
    credential = std::move(*renewed);
  } else {
    credential = oauth->access;
  }
  // Covers both branches: a blank saved token and a blank renewed one.
  if (core::text::is_blank(credential)) return std::nullopt;
  return ResolvedProviderAuth{key,
                              std::move(credential),
                              std::move(account_id),
                              std::move(login),
                              std::move(domain),
                              AuthSource::AuthFile,
                              profile.method};
}

std::optional<ResolvedProviderAuth> resolve_provider_auth(std::string_view provider) {
  if (normalize_provider_for_model_selection(provider) == "github-copilot") return resolve_github_copilot_auth();
  return resolve_provider_auth_in_store(load_auth(), provider);
}

// Preferences are tried from the most explicit to the least: a chosen environment method, a chosen
// profile, a chosen method, then whatever is found. Copilot leaves before that and does not use
// the store passed in, because its resolver loads its own.
std::optional<ResolvedProviderAuth> resolve_provider_auth_in_store(const AuthStore& store, std::string_view provider) {
  std::string p = normalize_provider_for_model_selection(provider);
  if (p == "github-copilot") return resolve_github_copilot_auth();
  if (auto env = store.active_env_auth_methods.find(p); env != store.active_env_auth_methods.end()) {
    // A chosen environment method whose variable is gone does not end the search; the saved
    // choices below still apply.
    if (auto found = resolve_env_provider_auth(p, env->second)) return found;
  }
  if (auto id = store.active_auth_profiles.find(p); id != store.active_auth_profiles.end()) {
    const auto* profile = stored_auth_profile_by_id(store, p, id->second);
    // A chosen profile is final. If it is missing or can't be renewed the result is empty, rather
    // than a switch to another account without notice.
    return profile ? resolve_stored_profile_auth(p, *profile) : std::nullopt;
  }
  // Within the chosen method a saved profile comes before the environment.
  if (auto method = store.active_auth_methods.find(p); method != store.active_auth_methods.end()) {
    if (const auto* profile = stored_auth_profile_for_method(store, p, method->second)) {
      if (auto found = resolve_stored_profile_auth(p, *profile)) return found;
    }
    if (auto found = resolve_env_provider_auth(p, method->second)) return found;
  }
  ProviderAuthMethod first = active_auth_method_in_store(store, p).value_or(ProviderAuthMethod::ApiKey);
  // If OAuth is the active method, the order is OAuth and then API key; with none active, API key
  // goes first. Both saved methods are tried before the environment.
  for (auto method : {first, other(first)}) {
    if (const auto* profile = stored_auth_profile_for_method(store, p, method)) {
      if (auto found = resolve_stored_profile_auth(p, *profile)) return found;
    }
  }
  if (auto found = resolve_env_provider_auth(p, ProviderAuthMethod::OAuth)) return found;
  return resolve_env_provider_auth(p, ProviderAuthMethod::ApiKey);
}

std::optional<ResolvedProviderAuth> resolve_provider_auth_choice(std::string_view provider, std::string_view choice) {
  constexpr std::string_view kProfile = "profile:";
  // "profile:work" selects the profile with id "work". substr clips at the end, so a choice
  // shorter than the prefix just fails to match.
  if (choice.substr(0, kProfile.size()) == kProfile) {
    AuthStore store = load_auth();
    const auto* profile = stored_auth_profile_by_id(store, provider, choice.substr(kProfile.size()));
    return profile ? resolve_profile(provider, *profile) : std::nullopt;
  }
  if (choice == "env:api-key") return resolve_env_provider_auth(provider, ProviderAuthMethod::ApiKey);
  if (choice == "env:oauth") return resolve_env_provider_auth(provider, ProviderAuthMethod::OAuth);
  return std::nullopt;
}

std::optional<ResolvedProviderAuth> resolve_github_copilot_env_auth() {
  return resolve_env_provider_auth("github-copilot", ProviderAuthMethod::OAuth);
}

// A token in the environment wins over any saved login, and the store is then not loaded at all.
std::optional<ResolvedProviderAuth> resolve_github_copilot_auth() {
  if (auto found = resolve_github_copilot_env_auth()) return found;
  AuthStore store = load_auth();
  const auto* profile = stored_auth_profile_for_method(store, "github-copilot", ProviderAuthMethod::OAuth);
  return profile ? resolve_github_copilot_profile_auth(*profile) : std::nullopt;
}

// Goes from cheap to costly: a cached runtime token, a refresh with the refresh token, then a new
// session for the saved login.
std::optional<ResolvedProviderAuth> resolve_github_copilot_profile_auth(const AuthProfile& profile) {
  const auto* entry = std::get_if<OAuthEntry>(&profile.entry);
  if (!entry) return std::nullopt;
  std::string authority = copilot_profile_authority(*entry);
  auto login = extra_string(entry->extras, "login");
  // Read once, so that the cache check and the expiry check judge the same moment.
  std::int64_t now = core::now_ms();
  if (auto cached = cached_copilot_token(*entry, now)) return copilot_result(std::move(*cached), login, authority);

  // Unlike in resolve_stored_profile_auth, a failed refresh is not the end here, because the
  // access token may still open a new session.
  if (entry->expires <= detail::saturating_add(now, kExpiryMarginMs) && !core::text::is_blank(entry->refresh)) {
    if (auto token = try_refresh_sync("github-copilot", entry->refresh, profile.id)) {
      return copilot_result(std::move(*token), login, authority);
    }
  }
  if (core::text::is_blank(entry->access)) return std::nullopt;
  auto session = renew_copilot_session(profile, *entry, authority);
  if (!session) return std::nullopt;
  // The login comes from the new session, not from the saved entry as in the two returns above.
  return copilot_result(std::move(session->copilot_token), std::move(session->login), authority);
}

}  // namespace tamsu::runtime::login

/*
 * Answers questions about the GitHub Copilot sign-in from the auth store: the GitHub domain,
 * whether a sign-in exists, the cached models and the API base URL. Two records feed the answers:
 * the provider config, where a chosen domain is saved, and the OAuth profile, whose extras hold
 * what the last session exchange wrote. Functions that take no store load one on each call, so two
 * calls in a row may see different states.
 */
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/loaded_store.hpp"

#include <nlohmann/json.hpp>

#include "credential_text.hpp"
#include "extras.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/copilot_sign_in.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"

namespace tamsu::runtime::login {

namespace {

constexpr std::string_view kCopilot = "github-copilot";

// The result points into the profile found in the store, so the store must stay alive while it is
// used. Null covers both a missing OAuth profile and an entry of another kind.
const OAuthEntry* copilot_sign_in(const AuthStore& store) {
  const auto* profile = stored_auth_profile_for_method(store, kCopilot, ProviderAuthMethod::OAuth);
  return profile ? std::get_if<OAuthEntry>(&profile->entry) : nullptr;
}

}  // namespace

std::optional<std::string> github_copilot_domain() {
  AuthStore store = load_auth();
  // A config entry ends the search here; the profile is asked for its authority only when there is
  // none.
  if (auto it = store.provider_configs.find(std::string(kCopilot)); it != store.provider_configs.end()) {
    return it->second.domain;
  }
  const auto* profile = stored_auth_profile_for_method(store, kCopilot, ProviderAuthMethod::OAuth);
  return profile ? auth_entry_authority(kCopilot, profile->entry) : std::nullopt;
}

GithubCopilotStatus github_copilot_status() { return github_copilot_status(load_auth()); }

GithubCopilotStatus github_copilot_status(const AuthStore& store) {
  GithubCopilotStatus status;
  if (auto it = store.provider_configs.find(std::string(kCopilot)); it != store.provider_configs.end()) {
    status.domain = it->second.domain;
  }
  const OAuthEntry* entry = copilot_sign_in(store);
  if (!entry) return status;
  const nlohmann::json& extras = *entry->extras;
  status.signed_in = true;
  // The profile's own domain replaces the configured one set above, since it is the authority its
  // token was exchanged with.
  if (auto domain = extra_string(extras, "domain")) status.domain = domain;
  status.login = extra_string(extras, "login");
  status.api_base_url = extra_string(extras, "copilot_api_base_url");
  if (auto models = extras.find("copilot_models"); models != extras.end() && models->is_array()) {
    for (const auto& id : *models) {
      // Entries that are not strings are dropped, so ["a", 3, "b"] yields a and b.
      if (id.is_string()) status.cached_models.push_back(id.get<std::string>());
    }
  }
  status.github_access_expires_at = extra_integer(extras, "github_access_expires_at");
  status.github_refresh_expires_at = extra_integer(extras, "github_refresh_expires_at");
  status.copilot_expires_at = extra_integer(extras, "copilot_expires_at");
  return status;
}

std::vector<std::string> github_copilot_cached_models() { return github_copilot_status().cached_models; }

std::string github_copilot_api_base_url() { return github_copilot_api_base_url(load_auth()); }

std::string github_copilot_api_base_url(const AuthStore& store) {
  const OAuthEntry* entry = copilot_sign_in(store);
  if (entry) {
    if (auto url = extra_string(entry->extras, "copilot_api_base_url")) return *url;
  }
  return oauth::endpoints().copilot_api_origin;
}

std::map<std::string, std::string> github_copilot_runtime_headers() {
  return {
      {"OpenAI-Organization", "github-copilot"}, {"Editor-Version", "tamsu/0.0.18"},
      {"Editor-Plugin-Version", "tamsu/0.0.18"}, {"Copilot-Language-Server-Version", "0.0.18"},
      {"X-GitHub-Api-Version", "2025-04-01"},
  };
}

void save_github_copilot_config(std::string_view domain) {
  // Normalizing before the update means an unusable domain throws before the store is touched.
  std::string authority = oauth::normalize_authority(domain);
  update_auth_store([&](AuthStore& store) {
    std::int64_t now = core::now_ms();
    // try_emplace keeps an existing entry, so a second save changes the domain and updated_at_ms
    // while created_at_ms stays as first written.
    auto [it, inserted] = store.provider_configs.try_emplace(std::string(kCopilot));
    it->second.domain = authority;
    it->second.updated_at_ms = now;
    if (inserted) it->second.created_at_ms = now;
    return true;
  });
}

std::string normalize_github_domain(std::string_view domain) { return oauth::normalize_authority(domain); }

}  // namespace tamsu::runtime::login

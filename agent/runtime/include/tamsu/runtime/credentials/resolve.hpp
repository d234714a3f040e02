#pragma once
// Which credential a provider request uses: an environment variable or a
// stored profile, chosen by the selections recorded in `auth.json`. A stored
// OAuth token about to expire is renewed first (refresh.hpp), and for GitHub
// Copilot the stored GitHub sign-in is turned into a Copilot API token, from
// the profile's cache or through a fresh exchange.
//
// Every operation blocks (file reads, and network requests when a token is
// renewed or exchanged; each request is bounded by its time-outs); callers on
// the event loop run it on the blocking pool. None reports an error: every
// failure ends as no credential, and each caller words that in its own way.

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/runtime/credentials/auth_method.hpp"

namespace tamsu::runtime::login {

struct AuthProfile;
struct AuthStore;

struct ResolvedProviderAuth {
  // "anthropic" / "anthropic-oauth" and "openai" / "openai-codex" by method,
  // "github-copilot", otherwise the normalised provider id.
  std::string provider;
  // The API key, the OAuth access token, or the Copilot API token, as found.
  std::string credential;
  std::optional<std::string> account_id;
  std::optional<std::string> login;
  std::optional<std::string> domain;
  AuthSource source = AuthSource::AuthFile;
  ProviderAuthMethod method = ProviderAuthMethod::ApiKey;
  bool operator==(const ResolvedProviderAuth&) const = default;
};

// The provider's default credential.
std::optional<ResolvedProviderAuth> resolve_provider_auth(std::string_view provider);
// The same on a record already loaded (a renewed token is still stored;
// GitHub Copilot reads the file itself).
std::optional<ResolvedProviderAuth> resolve_provider_auth_in_store(const AuthStore& store, std::string_view provider);
// "profile:<id>", "env:api-key" or "env:oauth", exactly.
std::optional<ResolvedProviderAuth> resolve_provider_auth_choice(std::string_view provider, std::string_view choice);
std::optional<ResolvedProviderAuth> resolve_env_provider_auth(std::string_view provider, ProviderAuthMethod method);
std::optional<ResolvedProviderAuth> resolve_stored_profile_auth(std::string_view provider, const AuthProfile& profile);

// GH_COPILOT_TOKEN / GITHUB_COPILOT_TOKEN first, then the stored Copilot sign-in.
std::optional<ResolvedProviderAuth> resolve_github_copilot_auth();
std::optional<ResolvedProviderAuth> resolve_github_copilot_env_auth();
std::optional<ResolvedProviderAuth> resolve_github_copilot_profile_auth(const AuthProfile& profile);

}  // namespace tamsu::runtime::login

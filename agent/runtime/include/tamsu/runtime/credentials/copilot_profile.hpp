#pragma once
// What a GitHub Copilot sign-in leaves in the credential file: the OAuth
// profile of "github-copilot" (GitHub tokens, and in its extras the cached
// Copilot token, API base URL and model ids) and the chosen GitHub domain in
// "provider_configs". Readers load the file anew and never fail.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::runtime::login {

struct GithubCopilotStatus {
  bool signed_in = false;
  std::optional<std::string> domain;
  std::optional<std::string> login;
  std::optional<std::string> api_base_url;
  std::vector<std::string> cached_models;
  std::optional<std::int64_t> github_access_expires_at;
  std::optional<std::int64_t> github_refresh_expires_at;
  std::optional<std::int64_t> copilot_expires_at;
  bool operator==(const GithubCopilotStatus&) const = default;
};

// The configured domain, else the stored sign-in's.
std::optional<std::string> github_copilot_domain();
// Prefers the sign-in's own domain over the configured one.
GithubCopilotStatus github_copilot_status();
std::vector<std::string> github_copilot_cached_models();
// The stored "copilot_api_base_url" as stored, else the public Copilot API origin.
std::string github_copilot_api_base_url();
// The five fixed headers of every Copilot API request.
std::map<std::string, std::string> github_copilot_runtime_headers();
// Normalises and records the domain; errors: the authority's, or AuthStoreError.
void save_github_copilot_config(std::string_view domain);
std::string normalize_github_domain(std::string_view domain);

}  // namespace tamsu::runtime::login

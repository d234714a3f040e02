#pragma once
// Where a provider's credential comes from (the credential file or the
// environment; local servers need none), which providers are usable, the
// status text and the selectable credentials shown to users, and resolving a
// method or a runtime choice. Reads the file and the environment at call
// time; nothing here writes or fails. Settings passed in are the session's
// view (runtime/settings_view.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/runtime/credentials/auth_method.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"

namespace tamsu::core::settings {
struct Settings;
}
namespace tamsu::provider {
class ModelRegistry;
}

namespace tamsu::runtime::login {

struct AuthStore;

// Set, valid UTF-8 and not blank after trimming.
bool env_value_is_set(const std::string& name);
// OAuth before API key: the methods whose variable is set.
std::vector<ProviderAuthMethod> env_auth_methods_for_provider(std::string_view provider);
std::optional<AuthSource> auth_source(std::string_view provider);

// Appends the normalised provider unless it is already listed.
void push_unique_provider(std::vector<std::string>& providers, std::string_view provider);
// The known providers, in table order, that have a credential or need none.
std::vector<std::string> authenticated_providers();
bool provider_configured_for_settings(const core::settings::Settings& settings, std::string_view provider);
std::vector<std::string> authenticated_providers_for_settings(const core::settings::Settings& settings);
// The same two on a record already loaded.
bool provider_configured_for_settings_in_store(const AuthStore& store, const core::settings::Settings& settings,
                                               std::string_view provider);
std::vector<std::string> authenticated_providers_for_settings_in_store(const AuthStore& store,
                                                                       const core::settings::Settings& settings);

// "[OAuth + API key configured] • active: OAuth", "[API key configured]", …
std::string provider_auth_status_summary(std::string_view provider);

struct ProviderAuthOptionSummary {
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::int64_t> updated_at_ms;
  std::optional<std::string> profile_id;
  std::optional<std::string> account_label;
  std::optional<std::string> authority;
  ProviderAuthMethod method = ProviderAuthMethod::ApiKey;
  AuthSource source = AuthSource::AuthFile;
  bool active = false;
  bool operator==(const ProviderAuthOptionSummary&) const = default;
};
std::vector<ProviderAuthOptionSummary> provider_auth_option_summaries(std::string_view provider);
std::vector<ProviderAuthOptionSummary> provider_auth_option_summaries_in_store(const AuthStore& store,
                                                                               std::string_view provider);

// Adds the models cached with the Copilot sign-in that the registry lacks.
void add_cached_github_copilot_models(provider::ModelRegistry& registry);
// The catalogue with the settings' custom models and the cached Copilot models.
provider::ModelRegistry model_registry_for_settings(const core::settings::Settings& settings);

std::optional<ResolvedProviderAuth> resolve_provider_auth_method(std::string_view provider, ProviderAuthMethod method);
// "local-active-api-key", "ios-api-key", "local-active-oauth", or a credential choice.
std::optional<ResolvedProviderAuth> resolve_provider_runtime_auth_choice(std::string_view provider,
                                                                         std::string_view choice);

}  // namespace tamsu::runtime::login

#pragma once
// The credential readers that otherwise load `auth.json` themselves, over a
// record the caller has already loaded: a caller that needs several of them
// in one step reads the file (and the global settings that say where it is)
// once.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"

namespace tamsu::runtime::login {

// The migrated store at the place the global settings already read name.
AuthStore load_auth(const core::settings::Settings& global);

GithubCopilotStatus github_copilot_status(const AuthStore& store);
std::string github_copilot_api_base_url(const AuthStore& store);
void add_cached_github_copilot_models(provider::ModelRegistry& registry, const AuthStore& store);
provider::ModelRegistry model_registry_for_settings(const core::settings::Settings& settings, const AuthStore& store);
std::optional<std::pair<std::string, std::string>> preferred_startup_provider_and_model(
    const core::settings::Settings& settings, const AuthStore& store);

}  // namespace tamsu::runtime::login

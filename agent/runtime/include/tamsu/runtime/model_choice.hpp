#pragma once
// Which models the credentials at hand allow, and which provider and model a
// session starts with when the user named none. A subscription sign-in
// (ChatGPT or Claude OAuth) restricts its provider to the fixed catalogue;
// an API key allows every model the registry has for the provider.
//
// Every operation reads the credential file and environment anew and never
// fails. Resolving a provider's credential may renew an expiring OAuth token
// and store it (resolve.hpp), so these calls block: run them off the event loop.
// Settings passed in are the session's view (runtime/settings_view.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/provider/registry.hpp"

namespace tamsu::core::settings {
struct Settings;
}

namespace tamsu::runtime::login {

// The position in the provider's catalogue ("openai-codex" counts as
// "openai"; OpenAI ids ignore ASCII case, Anthropic ids are exact); all bits
// set when the model or the provider is not listed.
std::uint64_t model_catalog_rank(std::string_view provider, std::string_view model_id);
// The provider as written (not normalised); Copilot picks from its cached models.
std::optional<std::string> preferred_model_for_provider(std::string_view provider);

// The catalogue of the provider when it is signed in with OAuth and usable under the settings.
std::optional<std::span<const std::string_view>> active_oauth_model_ids_for_provider(
    const core::settings::Settings& settings, std::string_view provider);
bool model_id_allowed_for_active_auth(const core::settings::Settings& settings, std::string_view provider,
                                      std::string_view model_id);
// Under a subscription, the catalogue's models (resolved or synthesised);
// otherwise copies of `provider_models`.
std::vector<provider::Model> model_candidates_for_provider_auth_mode(
    const provider::ModelRegistry& registry, const core::settings::Settings& settings, std::string_view provider,
    const std::vector<provider::Model>& provider_models);
// Every usable model of every authenticated provider, no (provider, id) twice.
std::vector<provider::Model> authenticated_model_candidates(const core::settings::Settings& settings);
// The requested model (id or name, any ASCII case) among the provider's
// candidates, else its preferred model, else its first candidate.
std::optional<std::string> resolve_available_model_for_provider(const core::settings::Settings& settings,
                                                                std::string_view provider,
                                                                std::optional<std::string_view> request);
// The settings' default, else OpenAI, else the last provider used, else the
// first authenticated provider with a model.
std::optional<std::pair<std::string, std::string>> preferred_startup_provider_and_model(
    const core::settings::Settings& settings);

}  // namespace tamsu::runtime::login

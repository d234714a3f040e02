/*
 * Assembles what a request needs to reach a model: credentials, extra headers, a client for the
 * model's API and the base URL. Given credentials are used as they are; otherwise they are looked
 * up in the usual places and then in the environment variable named by the settings. A provider
 * nobody configured gets a client that refuses each request, so building a configuration succeeds
 * and the error appears on use.
 */
#include "tamsu/runtime/provider_config.hpp"

#include "tamsu/core/env.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/anthropic/provider.hpp"
#include "tamsu/provider/google/provider.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/model_resolution.hpp"

namespace tamsu::runtime {

using provider::ApiKind;

namespace {

// The client of a provider id nobody configured: every request fails with the
// refusal before anything is sent.
class UnknownProviderClient final : public provider::Provider {
 public:
  explicit UnknownProviderClient(std::string refusal) : refusal_(std::move(refusal)) {}
  std::string_view name() const override { return "unknown"; }
  provider::StreamResult stream(provider::CompletionRequest, provider::RequestOptions,
                                provider::EventSender) const override {
    // The refusal is returned as the stream's error and not thrown, so callers meet it in the
    // result. The request and the sender stay unused.
    return core::TamsuError::provider(refusal_);
  }

 private:
  std::string refusal_;
};

provider::ProviderHandle client_for(ApiKind api) {
  switch (api) {
    case ApiKind::AnthropicMessages: return std::make_shared<provider::anthropic::AnthropicProvider>();
    case ApiKind::GoogleGenerative: return std::make_shared<provider::google::GoogleProvider>();
    case ApiKind::ChatCompletions:
    // Both OpenAI forms share one client class, which is also the answer for a value outside the
    // enum.
    case ApiKind::Responses: break;
  }
  return std::make_shared<provider::openai::OpenAiProvider>();
}

// The most specific setting wins: an entry for this very model, then the provider's override, then
// the model's own address, then the fallback for its API. GitHub Copilot skips all of these and
// takes its address from the login code.
std::string runtime_base_url(const provider::Model& model, const core::settings::Settings& settings) {
  if (model.provider == "github-copilot") return login::github_copilot_api_base_url();
  if (settings.models) {
    for (const auto& entry : *settings.models) {
      if (entry.base_url && entry.id == model.id && login::provider_names_match(entry.provider, model.provider)) {
        return *entry.base_url;
      }
    }
  }
  if (auto url = provider_override_base_url(settings, model.provider)) return *url;
  if (model.base_url) return *model.base_url;
  return fallback_base_url_for_provider(model.provider, model.api);
}

}  // namespace

std::optional<login::ResolvedProviderAuth> resolve_provider_auth_with_settings(const core::settings::Settings& settings,
                                                                               std::string_view provider) {
  if (auto found = login::resolve_provider_auth(provider)) return found;
  const auto* entry = matching_provider_override(settings, provider);
  if (!entry || !entry->api_key_env) return std::nullopt;
  auto value = core::env::get(*entry->api_key_env);
  // A variable that is unset, blank or not valid UTF-8 counts as no credential, so a stray empty
  // value is not sent as a key.
  if (!value || !core::text::is_valid_utf8(*value) || core::text::trim(*value).empty()) return std::nullopt;
  login::ResolvedProviderAuth auth;
  auth.provider = *entry->api_key_env;
  auth.credential = std::move(*value);
  auth.source = login::AuthSource::Environment;
  auth.method = login::ProviderAuthMethod::ApiKey;
  return auth;
}

ResolvedRuntimeConfig build_runtime_config_with_settings(const provider::Model& model,
                                                         const core::settings::Settings& settings,
                                                         std::optional<login::ResolvedProviderAuth> auth) {
  ResolvedRuntimeConfig config;
  // An empty argument asks for the lookup, so passing none does not mean a request without
  // credentials.
  config.auth = auth ? std::move(auth) : resolve_provider_auth_with_settings(settings, model.provider);
  if (config.auth) config.api_key = config.auth->credential;
  if (model.provider == "github-copilot") config.headers = login::github_copilot_runtime_headers();
  // Override headers are applied after the Copilot ones, so for the same name the value from the
  // settings replaces the built-in one.
  if (const auto* entry = matching_provider_override(settings, model.provider); entry && entry->headers) {
    for (const auto& [name, value] : *entry->headers) config.headers[name] = value;
  }
  // A model with an address of its own (not the public one an unnamed
  // provider falls back to) goes where it says.
  const bool own_address =
      model.base_url && *model.base_url != fallback_base_url_for_provider(model.provider, model.api);
  std::optional<std::string> refusal;
  if (!own_address) refusal = unknown_provider_message(settings, model.provider);
  if (refusal) {
    config.provider = std::make_shared<UnknownProviderClient>(std::move(*refusal));
  } else {
    config.provider = client_for(model.api);
  }
  // Set for a refused provider as well, so the field is filled in either way.
  config.base_url = runtime_base_url(model, settings);
  return config;
}

ResolvedRuntimeConfig resolve_runtime_config_with_settings(const provider::Model& model,
                                                           const core::settings::Settings& settings) {
  return build_runtime_config_with_settings(model, settings, std::nullopt);
}

// The first value tells whether the login is OAuth, the second is its account id if it has one. No
// credentials give false and no id.
std::pair<bool, std::optional<std::string>> compaction_auth_options(
    const std::optional<login::ResolvedProviderAuth>& auth) {
  if (!auth) return {false, std::nullopt};
  return {auth->method == login::ProviderAuthMethod::OAuth, auth->account_id};
}

}  // namespace tamsu::runtime

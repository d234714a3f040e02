#pragma once
// What a session needs to talk to its provider: the client, the credential,
// the base URL and the extra request headers. Rebuilt whenever the model or
// the credential changes; nothing is cached and nothing fails. A provider id
// that neither the built-in providers nor the settings know, for a model
// without an address of its own, gets a client that refuses every request
// (unknown_provider_message), so its conversation never leaves for a public
// service.
//
// Credential resolution reads the credential store and may refresh a token
// over the network: call these on the blocking pool.
//
// `settings` is the session's view (runtime_settings_view in
// settings_view.hpp), never a plain merge: an untrusted project must not name
// endpoints, headers or key variables.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tamsu/provider/provider.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"

namespace tamsu::core::settings {
struct Settings;
}

namespace tamsu::runtime {

struct ResolvedRuntimeConfig {
  std::string api_key;  // empty without a credential
  std::string base_url;
  std::optional<login::ResolvedProviderAuth> auth;
  provider::ProviderHandle provider;
  std::map<std::string, std::string> headers;
};

// The stored or environment credential, else the variable the matching
// `providers` entry names in `api_key_env` (unset, non-Unicode or blank: none).
std::optional<login::ResolvedProviderAuth> resolve_provider_auth_with_settings(const core::settings::Settings& settings,
                                                                               std::string_view provider);

// Without `auth`, the credential is resolved for the model's provider.
ResolvedRuntimeConfig build_runtime_config_with_settings(const provider::Model& model,
                                                         const core::settings::Settings& settings,
                                                         std::optional<login::ResolvedProviderAuth> auth);
ResolvedRuntimeConfig resolve_runtime_config_with_settings(const provider::Model& model,
                                                           const core::settings::Settings& settings);

// (OAuth flag, account id) for the automatic compaction's summary request.
std::pair<bool, std::optional<std::string>> compaction_auth_options(
    const std::optional<login::ResolvedProviderAuth>& auth);

}  // namespace tamsu::runtime

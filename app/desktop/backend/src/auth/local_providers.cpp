/*
 * Points a local OpenAI-compatible provider at a port on this machine and can make one of its
 * models the default. The request is validated and the credential store checked before the global
 * settings are changed; afterwards the cached model options are dropped and a fresh auth state is
 * returned.
 */
#include "tamsu/desktop/auth/local_providers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tamsu/core/settings/update.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/desktop/model_options.hpp"

namespace tamsu::desktop::auth::local_providers {

namespace login = runtime::login;

// Throws for a port outside 1 to 65535 or a provider that is not local, so a returned URL has
// passed both checks.
std::string base_url_for_port(std::string_view provider, std::uint32_t port) {
  if (port == 0 || port > 65535) throw AuthError("Port must be between 1 and 65535");
  if (!login::is_local_openai_provider(login::normalize_provider_for_model_selection(provider))) {
    throw AuthError(fmt::format("{} is not a local OpenAI-compatible provider", provider));
  }
  return fmt::format("http://localhost:{}/v1", port);
}

DesktopAuthState desktop_set_local_provider_port(std::string_view provider, std::uint32_t port,
                                                 std::optional<std::string_view> model) {
  const std::string name = login::normalize_provider_for_model_selection(core::text::trim(provider));
  // Validates port and provider before anything is written.
  const std::string base_url = base_url_for_port(name, port);
  // Checked before the write, so a damaged credential file fails the command
  // without a change already applied behind the error.
  ensure_auth_store_readable();
  std::optional<std::string> default_model;
  if (model && !core::text::is_blank(*model)) {
    std::string trimmed(core::text::trim(*model));
    // Adds the provider prefix only when it is missing: for a provider `p`, both "m1" and "p/m1"
    // give "p/m1".
    default_model = trimmed.starts_with(name + "/") ? trimmed : name + "/" + trimmed;
  }
  core::settings::update_global_settings([&](core::settings::Settings& settings) {
    if (!settings.providers) settings.providers.emplace();
    auto& providers = *settings.providers;
    auto entry = std::find_if(providers.begin(), providers.end(),
                              [&](const auto& p) { return login::provider_names_match(p.name, name); });
    if (entry == providers.end()) {
      core::settings::ProviderOverride added;
      added.name = name;
      added.base_url = base_url;
      providers.push_back(std::move(added));
    } else {
      // The match may be on a different spelling of the name, so the entry is rewritten to the
      // normalized one; its other fields stay as they were.
      entry->name = name;
      entry->base_url = base_url;
    }
    // Provider and model are set together, so the default model's prefix agrees with the default
    // provider. Without a model, both defaults stay untouched.
    if (default_model) {
      settings.default_provider = name;
      settings.default_model = *default_model;
    }
    return true;
  });
  // Must follow the write, so that options cached under the old settings are not kept.
  runtime::desktop::clear_desktop_model_options_cache();
  return build_auth_state();
}

}  // namespace tamsu::desktop::auth::local_providers

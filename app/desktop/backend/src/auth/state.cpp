/*
 * Answers the sign-in commands: it reads or changes the saved credentials through the login module
 * and returns the complete state. A command first makes sure that the store can be read, then
 * makes its change and ends in changed(), which drops the cached model lists and builds the state
 * anew. A refused change throws AuthError before changed() is reached, so the cached lists stay.
 */
#include "tamsu/desktop/auth/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/desktop/model_options.hpp"

namespace tamsu::desktop::auth {

namespace login = runtime::login;

namespace {

// A provider the settings add (as the terminal writes them) that can run: it is
// reachable without a credential or with its key variable set, and the settings
// name a model for it. It has no row of its own but is access all the same.
bool settings_provider_with_model(const core::settings::Settings& settings) {
  // Loaded once and used for all the names below.
  const auto store = login::load_auth();
  const auto has_model = [&](std::string_view name) {
    if (settings.default_model && !core::text::trim(*settings.default_model).empty()) {
      if (settings.default_provider && login::provider_names_match(*settings.default_provider, name)) return true;
      // A model can name its provider itself: "acme/large" counts for "acme". The slash keeps
      // "acme" from matching "acmecloud/large".
      if (settings.default_model->starts_with(std::string(name) + "/")) return true;
    }
    if (!settings.models) return false;
    return std::any_of(settings.models->begin(), settings.models->end(),
                       [&](const auto& model) { return login::provider_names_match(model.provider, name); });
  };
  // Views into settings, which outlives them. A name may come from both lists; a repeat does no
  // harm, as one hit is enough.
  std::vector<std::string_view> names;
  if (settings.providers) {
    for (const auto& entry : *settings.providers) names.push_back(entry.name);
  }
  if (settings.models) {
    for (const auto& model : *settings.models) names.push_back(model.provider);
  }
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
    // The model and the access must belong to the same name: a model for one provider and a key
    // for another do not add up.
    return !core::text::trim(name).empty() && has_model(name) &&
           login::provider_configured_for_settings_in_store(store, settings, name);
  });
}

// A change went through: the model lists are rebuilt from the new credentials.
DesktopAuthState changed() {
  runtime::desktop::clear_desktop_model_options_cache();
  return build_auth_state();
}

}  // namespace

// Turns whatever the validation throws into an AuthError that names the file, so the user can find
// it.
void ensure_auth_store_readable() {
  auto path = login::auth_path();
  try {
    login::validate_auth_store();
  } catch (const std::exception& e) {
    throw AuthError(fmt::format("Unable to read saved authentication from {}: {}", path.string(), e.what()));
  }
}

// Checks the store itself, as it can be called without a command before it; after a command the
// check runs a second time.
DesktopAuthState build_auth_state() {
  ensure_auth_store_readable();
  auto settings = core::settings::Settings::load_global();
  DesktopAuthState state;
  state.auth_path = login::auth_path().string();
  for (const auto& row : login::provider_table()) {
    auto built = build_auth_provider(settings, row);
    state.has_any_auth = state.has_any_auth || built.configured;
    state.providers.push_back(std::move(built.provider));
  }
  // The settings are searched only when no table row is configured, since one configured row
  // already answers the question.
  if (!state.has_any_auth) state.has_any_auth = settings_provider_with_model(settings);
  return state;
}

DesktopAuthState desktop_logout(std::string_view provider) {
  ensure_auth_store_readable();
  // Nothing is reported back here, so unlike the profile commands below this one has no "unknown"
  // error of its own.
  login::remove_auth(provider);
  return changed();
}

DesktopAuthState desktop_save_api_key(std::string_view provider, std::string_view key) {
  ensure_auth_store_readable();
  // Pasted keys often bring spaces or a line break. A blank key is refused before anything is
  // saved.
  std::string_view trimmed = core::text::trim(key);
  if (trimmed.empty()) throw AuthError("API key cannot be empty");
  // Where the provider has a separate id for API keys, the key is saved under that id; otherwise
  // under the provider's own.
  std::string target = login::provider_api_key_variant(provider).value_or(std::string(provider));
  login::save_api_key(target, std::string(trimmed));
  return changed();
}

DesktopAuthState desktop_remove_auth_profile(std::string_view provider, std::string_view profile_id) {
  ensure_auth_store_readable();
  // False means that nothing matched; it becomes an error, so the page does not take an unchanged
  // state for success.
  if (!login::remove_auth_profile(provider, profile_id)) {
    throw AuthError(fmt::format("Unknown auth profile for {}", provider));
  }
  return changed();
}

DesktopAuthState desktop_set_active_auth_profile(std::string_view provider, std::string_view profile_id) {
  ensure_auth_store_readable();
  if (!login::set_active_auth_profile(provider, profile_id)) {
    throw AuthError(fmt::format("Unknown auth profile for {}", provider));
  }
  return changed();
}

DesktopAuthState desktop_set_active_auth_choice(std::string_view provider, std::string_view choice) {
  ensure_auth_store_readable();
  if (!login::set_active_auth_choice(provider, choice)) {
    throw AuthError(fmt::format("Unknown auth choice for {}: {}", provider, choice));
  }
  return changed();
}

}  // namespace tamsu::desktop::auth

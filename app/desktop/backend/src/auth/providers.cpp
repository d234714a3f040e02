/*
 * Builds one provider's entry for the sign-in view from the settings, its table row and the login
 * module's lookups. Whether the provider counts as set up is settled from its saved options first
 * and from the settings after that; most other fields are copied from the row or looked up by its
 * id. The entry and its flag are returned side by side, so build_auth_state can add the flag to
 * its total and move the entry into the list.
 */
#include "tamsu/desktop/auth/providers.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::desktop::auth {

namespace {

// The settings' default model when the default provider is this one (after
// normalising both; no trimming of the provider, no case folding).
std::optional<std::string> preferred_model(const core::settings::Settings& settings, std::string_view id) {
  if (!settings.default_provider) return std::nullopt;
  std::string mine = runtime::login::normalize_provider_for_model_selection(id);
  std::string wanted = runtime::login::normalize_provider_for_model_selection(*settings.default_provider);
  // Without a provider match the default model belongs to another row and must not show here.
  if (!runtime::login::provider_names_match(mine, wanted) || !settings.default_model) return std::nullopt;
  // " m1 " gives "m1"; a model of nothing but spaces counts as none.
  std::string_view model = core::text::trim(*settings.default_model);
  if (model.empty()) return std::nullopt;
  return std::string(model);
}

}  // namespace

BuiltAuthProvider build_auth_provider(const core::settings::Settings& settings,
                                      const runtime::login::ProviderMeta& row) {
  DesktopAuthProvider entry;
  entry.id = std::string(row.id);
  for (const auto& summary : runtime::login::provider_auth_option_summaries(row.id)) {
    entry.options.push_back(auth_option_from_summary(row.id, summary));
  }
  if (row.id == "github-copilot") entry.authority = runtime::login::github_copilot_status().domain;
  // One option is enough, so the settings are not asked then, not even for a local server.
  if (!entry.options.empty()) {
    entry.configured = true;
  } else if (runtime::login::is_local_openai_provider(row.id)) {
    // A local server needs no credential, but counts as set up only when the user said so.
    entry.configured = has_explicit_settings(settings, row.id);
  } else {
    entry.configured = runtime::login::provider_configured_for_settings(settings, row.id);
  }
  entry.preferred_model = preferred_model(settings, row.id);
  entry.label = runtime::login::provider_display_name(row.id);
  entry.status_summary = runtime::login::provider_auth_status_summary(row.id);
  entry.login_hint = runtime::login::provider_login_hint(row.id);
  entry.env_var = std::string(row.api_key_env);
  entry.help_url = std::string(row.key_page);
  entry.supports_oauth = row.desktop_oauth;
  entry.supports_api_key = runtime::login::provider_api_key_variant(row.id).has_value();
  entry.base_url = desktop_provider_base_url(settings, row.id);
  entry.local = row.local_base_url.has_value();
  if (!row.desktop_method_title.empty()) entry.method_title = std::string(row.desktop_method_title);
  // Needs base_url from above, which goes into the text; with none, an empty string takes its
  // place.
  if (!row.desktop_method_detail.empty()) {
    entry.method_detail = runtime::login::with_base_url(row.desktop_method_detail, entry.base_url.value_or(""));
  }
  entry.model_name_hints.assign(row.model_name_hints.begin(), row.model_name_hints.end());
  entry.model_hint_rank = row.model_hint_rank;
  entry.model_preferences.assign(row.model_preferences.begin(), row.model_preferences.end());
  // Read before the move: braced initialisers run left to right, so the second would see a
  // moved-from entry.
  bool configured = entry.configured;
  return BuiltAuthProvider{std::move(entry), configured};
}

}  // namespace tamsu::desktop::auth

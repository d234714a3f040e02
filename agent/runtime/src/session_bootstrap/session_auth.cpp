/*
 * Brings a live session setup into line with a changed credential or model. Each change rebuilds
 * the runtime config from the settings, copies its parts into the setup and then builds a new web
 * search runtime from the updated fields, so that step has to follow the copying. The two
 * credential functions leave the setup alone and return false when the provider is not the one in
 * use, while a model switch applies unconditionally.
 */
#include "tamsu/runtime/session_bootstrap/session_auth.hpp"

#include <memory>

#include "tamsu/runtime/provider_config.hpp"
#include "tamsu/runtime/thinking.hpp"
#include "tamsu/tools/web_search/runtime.hpp"

namespace tamsu::runtime::session_bootstrap {

namespace {

// The model is copied into its own shared object, so a later change to setup.model does not reach
// a search runtime built earlier. Credential, base URL and headers are read from the setup as it
// stands at the call.
void set_web_search(SessionRuntimeSetup& setup, provider::ProviderHandle provider, bool enabled) {
  setup.tool_context.web_search_runtime =
      tools::make_web_search_runtime(std::move(provider), std::make_shared<const provider::Model>(setup.model),
                                     setup.credential, setup.base_url, setup.extra_headers, enabled);
}

}  // namespace

bool provider_is_current(const SessionRuntimeSetup& setup, std::string_view provider) {
  // A credential for "openai-codex" also serves a model whose provider is "openai"; other ids have
  // to match exactly.
  const std::string_view mapped = provider == "openai-codex" ? std::string_view("openai") : provider;
  return mapped == setup.model.provider;
}

bool apply_selected_auth_to_setup(SessionRuntimeSetup& setup, const core::settings::Settings& settings,
                                  std::string_view provider, login::ResolvedProviderAuth auth) {
  if (!provider_is_current(setup, provider)) return false;
  auto config = build_runtime_config_with_settings(setup.model, settings, std::move(auth));
  setup.auth = std::move(config.auth);
  setup.credential = std::move(config.api_key);
  setup.base_url = std::move(config.base_url);
  setup.extra_headers = config.headers;
  // Runs after setup.auth is replaced, because the permitted thinking level depends on the
  // authentication method as well as the model.
  normalize_setup_thinking(setup);
  set_web_search(setup, setup.provider, true);
  reset_request_metrics_if_free(setup);
  return true;
}

bool clear_auth_for_provider_in_setup(SessionRuntimeSetup& setup, const core::settings::Settings& settings,
                                      std::string_view provider) {
  if (!provider_is_current(setup, provider)) return false;
  auto config = build_runtime_config_with_settings(setup.model, settings, std::nullopt);
  setup.auth.reset();
  setup.credential.clear();
  // The base URL and headers are still taken from a config built without a credential, so no
  // values derived from the old one stay behind.
  setup.base_url = std::move(config.base_url);
  setup.extra_headers = config.headers;
  normalize_setup_thinking(setup);
  set_web_search(setup, setup.provider, false);
  reset_request_metrics_if_free(setup);
  return true;
}

void switch_setup_model(SessionRuntimeSetup& setup, const core::settings::Settings& settings,
                        const provider::Model& model, std::optional<login::ResolvedProviderAuth> auth) {
  auto config = build_runtime_config_with_settings(model, settings, std::move(auth));
  // Must precede set_web_search, which copies setup.model. The thinking level and request metrics
  // are not touched here.
  setup.model = model;
  setup.provider = config.provider;
  setup.auth = std::move(config.auth);
  setup.credential = std::move(config.api_key);
  setup.base_url = std::move(config.base_url);
  setup.extra_headers = config.headers;
  set_web_search(setup, config.provider, true);
}

core::ThinkingLevel normalize_setup_thinking(SessionRuntimeSetup& setup, std::optional<core::ThinkingLevel> requested) {
  // Without a request the stored level is used, and text that does not parse counts as Off. The
  // effective level overwrites the stored one, so a later call without a request starts from the
  // adjusted value, not from what was first asked for.
  const core::ThinkingLevel asked =
      requested ? *requested : core::parse_thinking_level(setup.thinking_level).value_or(core::ThinkingLevel::Off);
  std::optional<login::ProviderAuthMethod> method;
  if (setup.auth) method = setup.auth->method;
  const auto effective = effective_thinking_level_for_model(setup.model, method, asked);
  setup.thinking_level = std::string(core::thinking_level_name(effective));
  return effective;
}

void reset_request_metrics_if_free(const SessionRuntimeSetup& setup) {
  if (!setup.request_metrics) return;
  // Never waits: if another holder has the mutex, the history is simply left as it is.
  std::unique_lock lock(setup.request_metrics->mutex, std::try_to_lock);
  if (lock.owns_lock()) setup.request_metrics->tracker.reset_history();
}

}  // namespace tamsu::runtime::session_bootstrap

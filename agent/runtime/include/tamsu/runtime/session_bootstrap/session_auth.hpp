#pragma once
// Bringing the running session's provider settings in line with the
// credential store: after a credential was chosen or signed in, after the
// provider's credentials were removed, and after a model was chosen. The
// model choice and the agent session's own records are the front end's;
// these change only the session runtime's provider fields, the hosted
// web-search runtime and the request-metrics history.

#include <optional>
#include <string_view>

#include "tamsu/core/thinking_level.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"

namespace tamsu::core::settings {
struct Settings;
}

namespace tamsu::runtime::session_bootstrap {

// Whether a credential of `provider` is the current model's ("openai-codex" counts as "openai").
bool provider_is_current(const SessionRuntimeSetup& setup, std::string_view provider);

// Uses `auth` for the current model when it is that model's provider (else
// changes nothing): credential, key, base URL and headers from a fresh
// runtime configuration; the provider handle is kept. True when applied.
bool apply_selected_auth_to_setup(SessionRuntimeSetup& setup, const core::settings::Settings& settings,
                                  std::string_view provider, login::ResolvedProviderAuth auth);

// After a sign-out: the session has no credential for the current model's
// provider any more (even when one is in the environment). True when it was
// the current model's provider.
bool clear_auth_for_provider_in_setup(SessionRuntimeSetup& setup, const core::settings::Settings& settings,
                                      std::string_view provider);

// Makes `model` current with its runtime configuration (resolving the
// credential when none is given): provider handle, credential, key, base
// URL, headers and the web-search runtime.
void switch_setup_model(SessionRuntimeSetup& setup, const core::settings::Settings& settings,
                        const provider::Model& model, std::optional<login::ResolvedProviderAuth> auth);

// The level the current model takes for `requested` under the current
// credential; stored as the setup's thinking-level text. The caller sets it
// on the agent session.
core::ThinkingLevel normalize_setup_thinking(SessionRuntimeSetup& setup,
                                             std::optional<core::ThinkingLevel> requested = std::nullopt);

// Forgets the previous request's prompt snapshots, unless a turn holds the tracker.
void reset_request_metrics_if_free(const SessionRuntimeSetup& setup);

}  // namespace tamsu::runtime::session_bootstrap

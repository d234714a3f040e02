#pragma once
// Model selection in the terminal client: how a typed "/model" query is read,
// exact and unique matches over the candidate models, the provider, model and
// credential menus, and the status line of an applied model. Matching
// lower-cases ASCII only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/cli/client/menus/auth_menus.hpp"
#include "tamsu/core/thinking_level.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/live_models.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"

namespace tamsu::core::settings {
struct Settings;
}

namespace tamsu::cli::client::menus {

struct NormalizedModelSelection {
  std::string query;
  std::optional<std::string> provider;
  std::optional<core::ThinkingLevel> thinking;
  bool operator==(const NormalizedModelSelection&) const = default;
};

// The models the query is matched against, and the provider a query without
// one is read against (the current model's).
struct ModelCandidates {
  std::vector<provider::Model> models;
  std::string default_provider;
};

// The models the credentials at hand allow under the session settings view
// of `cwd`, read afresh, with the lists the providers served (`live`): the
// choices `--list-models` shows (runtime::live_models::authenticated_model_choices).
ModelCandidates current_model_candidates(const std::string& cwd, std::string default_provider,
                                         const std::vector<runtime::live_models::ProviderLiveModels>& live);

using ModelMatch = std::pair<provider::Model, std::optional<core::ThinkingLevel>>;

NormalizedModelSelection normalize_model_selection(std::string_view text, const ModelCandidates& candidates);
// The first candidate whose id, name, "provider/id" or "provider:id" equals the query.
std::optional<ModelMatch> find_exact_model_match(std::string_view text, const ModelCandidates& candidates);
// The one candidate whose id, name, "provider/id" or "provider:id" contains the query.
std::optional<ModelMatch> find_unique_model_match(std::string_view text, const ModelCandidates& candidates);

// Menu "model" of the candidates containing the query, by provider and catalogue rank.
::tamsu::tui::events::cmd::OpenSelectMenu model_menu(std::string_view text, std::optional<std::string> provider,
                                                     const ModelCandidates& candidates);

// The outcome of "/model": a model to select (then its credential is
// chosen), or a menu that was sent ("model-provider" records the query in
// `model_query`).
std::optional<ModelMatch> select_model_from_query(std::string_view query, const ModelCandidates& candidates,
                                                  std::optional<std::string>& model_query, const CommandSink& send);

// A model waiting for the user's choice of credential.
struct PendingModel {
  provider::Model model;
  std::optional<core::ThinkingLevel> thinking;
};

// Menu "model-auth" of the provider's credentials.
::tamsu::tui::events::cmd::OpenSelectMenu model_auth_menu(
    std::string_view provider, const std::vector<runtime::login::ProviderAuthOptionSummary>& options);

// With fewer than two credentials, the provider's credential to apply the
// model with (none when it has none); with more, opens "model-auth",
// records the model in `pending` and gives none.
std::optional<std::optional<runtime::login::ResolvedProviderAuth>> choose_model_auth(
    const provider::Model& model, std::optional<core::ThinkingLevel> requested, std::optional<PendingModel>& pending,
    const CommandSink& send);

// "Model: {provider}/{id}", with " • thinking: {level}" when a level was
// requested or the effective level differs from the one asked for.
std::string model_selection_message(const provider::Model& model, bool level_requested, core::ThinkingLevel asked,
                                    core::ThinkingLevel effective);

// The model to switch to after a sign-in to `provider`: the settings' default
// when it belongs to that provider, else the provider's preferred or first
// usable model; none when the provider has none. Reads the session settings view of `cwd`.
std::optional<provider::Model> preferred_post_login_model(std::string_view provider, const std::string& cwd);

struct ModelApplied {
  core::ThinkingLevel thinking;  // now the setup's thinking-level text
  std::string message;           // "Model: provider/id", with the level when asked for or changed
};

// The whole model change of the setup: the switch, the thinking level
// (`requested`, else the current text; unreadable counts as off) and the
// request-metrics reset. The caller records the model and the level in the
// agent session and its runtime, publishes the footer and shows `message`.
ModelApplied apply_model_to_setup(runtime::session_bootstrap::SessionRuntimeSetup& setup,
                                  const core::settings::Settings& settings, const provider::Model& model,
                                  std::optional<core::ThinkingLevel> requested,
                                  std::optional<runtime::login::ResolvedProviderAuth> auth);

}  // namespace tamsu::cli::client::menus

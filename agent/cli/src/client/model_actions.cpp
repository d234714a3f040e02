// The model and settings side of the controller: "/model" with its provider,
// model and credential menus, the switch after a sign-in, and "/settings"
// with its value menus. The matching and the menus themselves live in
// tui/menus; here they meet the running session.

#include <fmt/format.h>

#include "store_visit.hpp"
#include "tamsu/cli/client/controller.hpp"
#include "tamsu/cli/client/menus/settings_menu.hpp"
#include "tamsu/cli/client/session_db.hpp"
#include "tamsu/core/agent_session/prompting.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/settings_view.hpp"

namespace tamsu::cli::client {

// Reads the model from setup, so setup must be switched before this is called. Session and runtime
// get the same reference, which keeps the two in step.
void TuiController::record_current_model() {
  const core::agent_session::ModelRef ref{setup.model.provider, setup.model.id,
                                          static_cast<std::uint8_t>(setup.model.reasoning ? 1 : 0)};
  core::agent_session::set_model(runtime_host.handle.session, ref);
  runtime_host.handle.runtime.set_model(ref);
}

// The provider of the running model serves as the default when typed text is parsed.
menus::ModelCandidates TuiController::model_candidates() const {
  return menus::current_model_candidates(cwd(), setup.model.provider, live_model_lists);
}

asio::awaitable<void> TuiController::refresh_live_model_lists() {
  auto fetch = runtime::live_models::fetch_authenticated_provider_model_ids(runtime::load_runtime_settings(cwd()),
                                                                            model_list_origins);
  // The earlier lists stay in use until the fetch has finished, and remain if it throws.
  live_model_lists = co_await std::move(fetch);
}

void TuiController::slash_model_select(std::optional<std::string> query) {
  auto candidates = model_candidates();
  auto send = [this](auto c) { send_command(std::move(c)); };
  // No match needs no message here, because select_model_from_query has then already sent a menu.
  // A missing query is treated as empty.
  if (auto match = menus::select_model_from_query(query.value_or(""), candidates, model_query, send)) {
    select_model_with_auth(std::move(match->first), match->second);
  }
}

void TuiController::select_model_with_auth(provider::Model model, std::optional<core::ThinkingLevel> requested) {
  auto send = [this](auto c) { send_command(std::move(c)); };
  // If a credential menu was opened instead, the model waits in pending_model and
  // select_model_auth finishes the job.
  if (auto auth = menus::choose_model_auth(model, requested, pending_model, send)) {
    apply_model_selection_with_auth(std::move(model), requested, std::move(*auth));
  }
}

// The point where the selection paths meet. The setup is switched first because
// record_current_model and the footer work from it, and the session receives the normalized level
// rather than the requested one.
void TuiController::apply_model_selection_with_auth(provider::Model model, std::optional<core::ThinkingLevel> requested,
                                                    std::optional<runtime::login::ResolvedProviderAuth> auth) {
  const auto settings = runtime::load_runtime_settings(cwd());
  auto applied = menus::apply_model_to_setup(setup, settings, model, requested, std::move(auth));
  record_current_model();
  core::agent_session::set_thinking_level(runtime_host.handle.session, applied.thinking);
  publish_footer();
  set_status(std::move(applied.message));
}

// Takes the resolved credential without opening a menu and requests no thinking level, so the
// session's own level is carried over. Returns the new model's label, or nothing if no model was
// found.
std::optional<std::string> TuiController::maybe_switch_to_preferred_post_login_model(std::string_view provider) {
  auto model = menus::preferred_post_login_model(provider, cwd());
  if (!model) return std::nullopt;
  // Built before the model is moved away below.
  std::string label = model->provider + "/" + model->id;
  auto auth = runtime::login::resolve_provider_auth(model->provider);
  apply_model_selection_with_auth(std::move(*model), std::nullopt, std::move(auth));
  return label;
}

void TuiController::select_model_from_menu(const std::string& value) {
  // Candidates are gathered afresh, so a model that has gone since the menu opened is reported as
  // not found.
  const auto candidates = model_candidates();
  if (auto match = menus::find_exact_model_match(value, candidates)) {
    select_model_with_auth(std::move(match->first), match->second);
    return;
  }
  set_status(fmt::format("Model not found: {}", value));
}

void TuiController::select_model_provider(const std::string& provider) {
  auto query = std::move(model_query);
  // Moving from an optional leaves it engaged, so without the reset a second pick would find a
  // hollow query instead of none.
  model_query.reset();
  if (!query) {
    set_status("No pending model-provider selection");
    return;
  }
  const auto candidates = model_candidates();
  // "openai" and "gpt-5" become "openai:gpt-5", the form normalize_model_selection splits at the
  // colon. If this still leaves several models, the menu below lists those of the chosen provider.
  const std::string composed = provider + ":" + *query;
  auto match = menus::find_exact_model_match(composed, candidates);
  if (!match) match = menus::find_unique_model_match(composed, candidates);
  if (match) {
    select_model_with_auth(std::move(match->first), match->second);
    return;
  }
  send_command(menus::model_menu(*query, provider, candidates));
}

void TuiController::select_model_auth(const std::string& value) {
  auto pending = std::move(pending_model);
  // Cleared before any check, so a pick that fails below cannot be repeated without choosing the
  // model again.
  pending_model.reset();
  if (!pending) {
    set_status("No pending model-auth selection");
    return;
  }
  // Refers into pending, so it must not be used once the model is moved out in the last line.
  const std::string& provider = pending->model.provider;
  // The prefix is eight characters long: "profile:work" activates "work". This happens before the
  // credential is resolved.
  if (value.starts_with("profile:")) runtime::login::set_active_auth_profile(provider, value.substr(8));
  auto auth = runtime::login::resolve_provider_auth_choice(provider, value);
  if (!auth) {
    set_status(fmt::format("Auth option not found: {}", value));
    return;
  }
  apply_model_selection_with_auth(std::move(pending->model), pending->thinking, std::move(auth));
}

// Settings ---------------------------------------------------------------------

namespace {

// Filled by position, so the order must follow the fields of RunningSettings.
menus::RunningSettings running_settings_of(const TuiController& c) {
  return {c.color_theme, c.setup.thinking_level, c.setup.tool_context.execution_policy, c.setup.compaction,
          c.setup.retry};
}

}  // namespace

void TuiController::slash_settings() { send_command(menus::settings_menu(running_settings_of(*this))); }

void TuiController::open_setting_values_menu(std::string_view setting_id) {
  std::optional<runtime::login::ProviderAuthMethod> method;
  // Without a credential the method stays unset, and the thinking levels are chosen from the model
  // alone.
  if (setup.auth) method = setup.auth->method;
  if (auto menu = menus::setting_values_menu(setting_id, running_settings_of(*this), setup.model, method)) {
    send_command(std::move(*menu));
    return;
  }
  set_status(fmt::format("Unknown setting: {}", setting_id));
}

// The strings are taken by value because the coroutine can be suspended while it still needs them.
// Work is done on a snapshot, which keep copies back.
asio::awaitable<void> TuiController::apply_setting_value(std::string setting_id, std::string value) {
  menus::RunningSettings running = running_settings_of(*this);
  // The running values change before the save, and stay changed when it
  // fails; the footer names the mode in force either way.
  auto keep = [&] {
    color_theme = running.color_theme;
    // Compared before the assignment below, which would make both sides equal. The thinking level
    // is not copied back here, as it has its own steps further down.
    const bool mode_changed = setup.tool_context.execution_policy != running.execution_policy;
    setup.tool_context.execution_policy = running.execution_policy;
    setup.compaction = running.compaction;
    setup.retry = running.retry;
    if (mode_changed) publish_footer();
  };
  menus::SettingOutcome outcome;
  try {
    outcome = menus::apply_setting_value(running, setting_id, value, [this](auto c) { send_command(std::move(c)); });
  } catch (...) {
    keep();
    throw;
  }
  keep();
  if (outcome.thinking) {
    const auto level = *outcome.thinking;
    const std::string name(core::thinking_level_name(level));
    // Captures copies, since the closure is handed on to run against the database. The comparison
    // uses the old level, so it has to come before setup is updated; picking the same level again
    // adds no entry.
    auto write = [id = setup.session_id, changed = name != setup.thinking_level,
                  level](session::sqlite::Connection& conn) {
      if (changed) append_thinking_level_change_entry(conn, id, level);
    };
    // Awaited before the level changes in memory: if this throws, setup and session keep the old
    // one.
    co_await with_session_row(std::move(write));
    setup.thinking_level = name;
    core::agent_session::set_thinking_level(runtime_host.handle.session, level);
  }
  // Captured anew after a save, so that the watch starts from the settings just written.
  if (outcome.saved) resource_watch = ResourceWatchState::capture(cwd());
  if (outcome.publish_footer) {
    // A saved setting may switch automatic compaction, which the footer names.
    if (outcome.saved) {
      co_await refresh_footer();
    } else {
      publish_footer();
    }
  }
  set_status(std::move(outcome.status));
}

}  // namespace tamsu::cli::client

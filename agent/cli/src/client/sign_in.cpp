// Signing in and out from the terminal client: /login and /logout, the rows
// of the sign-in menus, the answers to the API-key and GitHub Enterprise host
// questions, one OAuth sign-in awaited to its end, and bringing the running
// session in line with the credential store afterwards.

#include <fmt/format.h>

#include "answers.hpp"
#include "tamsu/cli/client/controller.hpp"
#include "tamsu/cli/client/menus/login_flow.hpp"
#include "tamsu/cli/credential_summaries.hpp"
#include "tamsu/cli/login_commands.hpp"
#include "tamsu/core/agent_session/prompting.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/session_bootstrap/session_auth.hpp"
#include "tamsu/runtime/settings_view.hpp"

namespace tamsu::cli::client {
namespace {

namespace cmd = ::tamsu::tui::events::cmd;
using runtime::login::ProviderAuthMethod;
using ::tamsu::tui::events::TuiCommand;
using ::tamsu::tui::events::TuiNoteKind;

// The rest of `value` after `prefix`, when it begins with it.
std::optional<std::string> after_prefix(std::string_view value, std::string_view prefix) {
  if (!value.starts_with(prefix)) return std::nullopt;
  // A bare prefix gives an empty string, not nullopt: "oauth:" with the prefix "oauth:" yields "".
  // Callers that need a name therefore test for empty as well.
  return std::string(value.substr(prefix.size()));
}

}  // namespace

void TuiController::slash_login() { send_command(menus::login_provider_menu()); }

void TuiController::slash_logout() {
  auto menu = menus::logout_provider_menu();
  if (!menu) {
    set_status("No logged-in providers");
    return;
  }
  send_command(std::move(*menu));
}

void TuiController::open_login_method_menu(const std::string& provider) {
  send_command(menus::login_method_menu(provider));
}

// True means that an option menu now takes over, so select_login_method must start no sign-in of
// its own. The choice made there comes back through select_login_auth_option, which needs
// pending_login_provider to be set.
bool TuiController::maybe_open_login_auth_option_menu(const std::string& provider, ProviderAuthMethod method) {
  return menus::maybe_open_login_auth_option_menu(provider, method, pending_login_provider,
                                                  [this](TuiCommand c) { send_command(std::move(c)); });
}

// Only asks the question. The next submitted text reaches answer_api_key through
// answer_pending_question, as long as pending_api_key_provider is set.
void TuiController::begin_api_key_login(const std::string& provider) {
  menus::begin_api_key_login(provider, pending_api_key_provider, [this](TuiCommand c) { send_command(std::move(c)); });
}

void TuiController::begin_copilot_enterprise_login() {
  menus::begin_copilot_enterprise_login(copilot_host_pending, [this](TuiCommand c) { send_command(std::move(c)); });
}

void TuiController::finish_copilot_host_setup(const std::string& input) {
  menus::finish_copilot_host_setup(input, copilot_host_pending, [this](TuiCommand c) { send_command(std::move(c)); });
}

asio::awaitable<void> TuiController::begin_oauth_login(std::string provider, SubmissionReceiver& submissions) {
  menus::OAuthLoginRun run;
  run.provider = std::move(provider);
  // The flow's callbacks run on its own tasks: they send on their own copy
  // of the UI sender, and a closed channel only drops the command.
  run.callback_send = [tx = ui_tx](TuiCommand c) { tx.send(std::move(c)); };
  run.switch_model = [this](const std::string& signed_in) { return switch_model_after_sign_in(signed_in); };
  run.device_clock = sign_in_device_clock;
  // This coroutine stays suspended until the dialog ends, so its caller handles nothing meanwhile.
  // That is why the dialog is handed the submissions itself.
  auto sign_in =
      menus::run_oauth_login_dialog(std::move(run), submissions, [this](TuiCommand c) { send_command(std::move(c)); });
  co_await std::move(sign_in);
}

// Returns the label of the model switched to. nullopt means the model stayed as it was, whether or
// not the session took the new credential; answer_api_key picks its status line by this.
std::optional<std::string> TuiController::switch_model_after_sign_in(const std::string& provider) {
  if (auto label = maybe_switch_to_preferred_post_login_model(provider)) return label;
  // No model of the provider to switch to: the current model still takes
  // the new credential when it belongs to that provider.
  if (!runtime::session_bootstrap::provider_is_current(setup, provider)) return std::nullopt;
  // The credential is read back from what the sign-in stored. When nothing resolves, the session
  // keeps the auth it already has.
  if (auto auth = runtime::login::resolve_provider_auth(setup.model.provider)) {
    apply_selected_auth_to_current_session(provider, std::move(*auth));
  }
  return std::nullopt;
}

// Returns false and leaves the setup untouched when the session's model belongs to another
// provider. Otherwise the order matters: the auth goes into the setup, the thinking level is
// fitted to the changed setup, and the footer is published last so that it follows both changes.
bool TuiController::apply_selected_auth_to_current_session(const std::string& provider,
                                                           runtime::login::ResolvedProviderAuth auth) {
  if (!runtime::session_bootstrap::provider_is_current(setup, provider)) return false;
  runtime::session_bootstrap::apply_selected_auth_to_setup(setup, runtime::load_runtime_settings(cwd()), provider,
                                                           std::move(auth));
  normalize_current_thinking();
  publish_footer();
  return true;
}

// The counterpart for signing out, with the same guard and the same order of steps. The result
// tells select_logout_provider whether the running session lost its auth too.
bool TuiController::clear_current_auth_for_provider(const std::string& provider) {
  if (!runtime::session_bootstrap::provider_is_current(setup, provider)) return false;
  runtime::session_bootstrap::clear_auth_for_provider_in_setup(setup, runtime::load_runtime_settings(cwd()), provider);
  normalize_current_thinking();
  publish_footer();
  return true;
}

// The level is kept twice, in the setup and in the running agent session. Call this after each
// change of auth, or the two can drift apart.
void TuiController::normalize_current_thinking() {
  const auto level = runtime::session_bootstrap::normalize_setup_thinking(setup);
  core::agent_session::set_thinking_level(runtime_host.handle.session, level);
}

void TuiController::answer_api_key(const std::string& provider, const std::string& text) {
  // answer_pending_question has already emptied pending_api_key_provider, so cancelling only has
  // to take down the dialog.
  if (is_cancel_text(text)) {
    send_command(cmd::SetBusy{false});
    send_command(cmd::CloseAuthDialog{});
    set_status("Authentication cancelled");
    return;
  }
  try {
    runtime::login::save_api_key(provider, text);
  } catch (...) {
    // The question is over: a dialog left open would send the next key
    // typed into it to the model as a prompt.
    send_command(cmd::SetInput{""});
    send_command(cmd::SetBusy{false});
    send_command(cmd::CloseAuthDialog{});
    // Rethrown so that handle_submission reports the failure; the sign-in status lines below are
    // skipped.
    throw;
  }
  send_command(cmd::SetInput{""});
  send_command(cmd::SetBusy{false});
  send_command(cmd::CloseAuthDialog{});
  const std::string name = runtime::login::provider_display_name(provider);
  if (auto model = switch_model_after_sign_in(provider)) {
    set_status(fmt::format("Logged in to {} • switched to {} • use /model to change", name, *model));
  } else {
    set_status(fmt::format("Logged in to {} • use /model to change", name));
  }
}

asio::awaitable<void> TuiController::answer_copilot_host(const std::string& text, SubmissionReceiver& submissions) {
  if (is_cancel_text(text)) {
    // Unlike the API-key question, this flag is still set when the answer arrives, so the cancel
    // path has to clear it. Otherwise the next text would be taken for a host again.
    copilot_host_pending = false;
    send_command(cmd::SetInput{""});
    send_command(cmd::SetBusy{false});
    send_command(cmd::CloseAuthDialog{});
    set_status("Authentication cancelled");
    co_return;
  }
  // A host that cannot be read or stored keeps the question open, so the
  // dialog still showing takes the next try (or Esc).
  finish_copilot_host_setup(text);
  // Reached only when the host setup returned normally; an exception from it leaves this coroutine
  // before any OAuth flow starts.
  co_await begin_oauth_login("github-copilot", submissions);
}

asio::awaitable<void> TuiController::select_login_method(const std::string& value, SubmissionReceiver& submissions) {
  const auto oauth = after_prefix(value, "oauth:");
  const auto api_key = after_prefix(value, "api_key:");
  // A prefix with nothing behind it is no choice: "oauth:" matches but leaves an empty provider,
  // fails both tests and ends at the error note below.
  if (oauth && !oauth->empty()) {
    if (maybe_open_login_auth_option_menu(*oauth, ProviderAuthMethod::OAuth)) co_return;
    co_await begin_oauth_login(*oauth, submissions);
  } else if (api_key && !api_key->empty()) {
    if (!maybe_open_login_auth_option_menu(*api_key, ProviderAuthMethod::ApiKey)) begin_api_key_login(*api_key);
  } else if (value == "copilot:github") {
    // The public host is already known, so no question is asked: it goes through the same setup as
    // a typed host, and the sign-in follows at once.
    finish_copilot_host_setup(std::string(kPublicGithubHost));
    co_await begin_oauth_login("github-copilot", submissions);
  } else if (value == "copilot:enterprise") {
    begin_copilot_enterprise_login();
  } else {
    note(TuiNoteKind::Error, fmt::format("Unknown login method selection: {}", value));
  }
}

asio::awaitable<void> TuiController::select_login_auth_option(const std::string& value,
                                                              SubmissionReceiver& submissions) {
  if (!pending_login_provider) {
    set_status("No pending login-auth selection");
    co_return;
  }
  // Taken out and reset before anything else runs, so one menu answers once and a step below can
  // set a new pending choice. `provider` refers into this local copy, which lives in the coroutine
  // frame across the awaits.
  const auto pending = std::move(*pending_login_provider);
  pending_login_provider.reset();
  const std::string& provider = pending.provider;

  if (value == "action:login-new") {
    if (pending.method == ProviderAuthMethod::ApiKey) {
      begin_api_key_login(provider);
    } else {
      co_await begin_oauth_login(provider, submissions);
    }
    co_return;
  }
  if (value == "action:copilot-github") {
    finish_copilot_host_setup(std::string(kPublicGithubHost));
    co_await begin_oauth_login("github-copilot", submissions);
    co_return;
  }
  if (value == "action:copilot-enterprise") {
    begin_copilot_enterprise_login();
    co_return;
  }
  const auto profile = after_prefix(value, "profile:");
  // For "profile:work" the name "work" becomes the active profile, while the lookup below gets the
  // whole value. The result is dropped because a choice that does not exist shows up as an empty
  // `auth`.
  if (profile) (void)runtime::login::set_active_auth_profile(provider, *profile);
  auto auth = runtime::login::resolve_provider_auth_choice(provider, value);
  if (!auth) {
    set_status(fmt::format("Auth option not found: {}", value));
    co_return;
  }
  // Built before the next line moves `auth` away.
  const std::string badge = footer_badge(*auth, provider);
  // Three outcomes: the current model uses the credential now; a saved profile was made active
  // although the model belongs to another provider; or the choice is neither, and the user is told
  // how to apply it.
  if (apply_selected_auth_to_current_session(provider, std::move(*auth))) {
    set_status(fmt::format("Using {} for current model", badge));
  } else if (profile) {
    set_status(fmt::format("Selected {} as the active saved auth", badge));
  } else {
    set_status(fmt::format("Selected {} for this session only • use /model on a {} model to apply it", badge,
                           runtime::login::provider_display_name(provider)));
  }
}

void TuiController::select_logout_provider(const std::string& provider) {
  // When nothing was removed, the running session is left alone, even if its model belongs to this
  // provider.
  if (!runtime::login::remove_auth(provider)) {
    set_status(fmt::format("No saved credentials for {}", provider));
    return;
  }
  if (clear_current_auth_for_provider(provider)) {
    set_status(fmt::format("Logged out of {} • cleared current session auth", provider));
  } else {
    set_status(fmt::format("Logged out of {}", provider));
  }
}

}  // namespace tamsu::cli::client

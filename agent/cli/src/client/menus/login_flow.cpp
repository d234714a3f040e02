/*
 * Drives the interactive logins: pasting an API key, entering a Copilot enterprise host, and the
 * OAuth flow in the browser or by device code. The first two open a dialog and set a pending
 * marker that outlives the call, so the input arrives in a later step. OAuth instead stays in one
 * coroutine that waits on both the sign-in task and the user's submissions until one of them ends
 * it. Its callbacks report progress through a shared snapshot, which the loop also reads when it
 * redraws the dialog.
 */
#include "tamsu/cli/client/menus/login_flow.hpp"

#include <memory>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "tamsu/cli/login_commands.hpp"
#include "tamsu/core/async/fan_in.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/copilot_sign_in.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/sign_in.hpp"

namespace tamsu::cli::client::menus {

namespace ev = ::tamsu::tui::events;

namespace {

constexpr std::string_view kProcessingPaste = "Processing pasted callback…";

// Rethrowing is the only standard way to read an exception_ptr. The pointer must not be null,
// which the caller checks first.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// What the callbacks share with the run; they may outlive it on the flow's tasks.
struct CallbackShared {
  CallbackShared(CommandSink sender, std::string name) : commands(std::move(sender)), display_name(std::move(name)) {}
  SignInAttemptState snapshot;
  CommandSink commands;
  std::string display_name;
};

// The callbacks hold the shared state by shared_ptr, so it lives as long as the last of them. They
// send through the sink stored there, not through the one the dialog loop uses.
runtime::oauth::OAuthCallbacks make_callbacks(const std::shared_ptr<CallbackShared>& shared,
                                              std::shared_ptr<runtime::oauth::ManualInputChannel> manual) {
  runtime::oauth::OAuthCallbacks callbacks;
  callbacks.manual_input = std::move(manual);
  callbacks.on_auth_url = [shared](std::string url) {
    client_browser_step(url, shared->snapshot,
                        [&](std::string_view waiting, const std::string& address, std::string_view note) {
                          shared->commands(ev::cmd::UpdateAuthDialog{
                              build_oauth_dialog(shared->display_name, waiting, 1, address, std::string(note))});
                        });
  };
  callbacks.on_device_code = [shared](const runtime::oauth::OAuthDeviceCode& code) {
    {
      // Address, status and code change under one lock, so a reader never sees a new code with an
      // old address. The scope ends before the sends, which keeps the mutex from being held while
      // the sink runs.
      std::lock_guard guard(shared->snapshot.mutex);
      shared->snapshot.url = code.verification_uri;
      shared->snapshot.status = "Tamsu generated the device code shown on this screen.";
      shared->snapshot.device_code = code.user_code;
    }
    shared->commands(ev::cmd::SetStatus{"Enter device code " + code.user_code + " from Tamsu in your browser"});
    shared->commands(ev::cmd::UpdateAuthDialog{
        build_device_oauth_dialog(shared->display_name, "Complete device authentication in your browser…",
                                  code.verification_uri, code.user_code)});
  };
  callbacks.on_progress = [shared](std::string message) {
    std::optional<std::string> url, note, device_code;
    {
      // Takes copies under the lock and builds the dialog from them afterwards.
      std::lock_guard guard(shared->snapshot.mutex);
      url = shared->snapshot.url;
      note = shared->snapshot.status;
      device_code = shared->snapshot.device_code;
    }
    shared->commands(ev::cmd::SetStatus{message});
    // A stored code means the device flow is in use, so progress must redraw that dialog; the
    // browser layout would hide the code the user still has to enter.
    if (device_code) {
      shared->commands(ev::cmd::UpdateAuthDialog{build_device_oauth_dialog(
          shared->display_name, message, url ? *url : std::string(kGithubDevicePage), *device_code)});
      return;
    }
    // The step is read from the message text: the code exchange moves to index 3, "Save
    // credentials", and other messages stay at 1. Rewording that progress message means changing
    // this search too.
    const std::size_t step = message.find("Exchanging authorization code") != std::string::npos ? 3 : 1;
    shared->commands(ev::cmd::UpdateAuthDialog{build_oauth_dialog(shared->display_name, message, step, url, note)});
  };
  return callbacks;
}

}  // namespace

// Some providers keep their API key under a separate id. That variant, when there is one, is what
// gets stored as pending and shown, so the pasted key is tied to it and not to the id passed in.
void begin_api_key_login(std::string_view provider, std::optional<std::string>& pending_api_key_provider,
                         const CommandSink& send) {
  const std::string key_provider = runtime::login::provider_api_key_variant(provider).value_or(std::string(provider));
  pending_api_key_provider = key_provider;
  const auto info = runtime::login::provider_meta(key_provider);
  const std::string display = runtime::login::provider_display_name(key_provider);
  send(ev::cmd::SetBusy{true});
  send(ev::cmd::SetInput{""});
  send(ev::cmd::OpenAuthDialog{build_api_key_dialog(display, info.key_page)});
  send(ev::cmd::SetStatus{"Paste API key for " + display + " and press Enter"});
}

// Sets the marker that finish_copilot_host_setup clears once a host has been saved.
void begin_copilot_enterprise_login(bool& copilot_host_pending, const CommandSink& send) {
  copilot_host_pending = true;
  send(ev::cmd::SetBusy{true});
  send(ev::cmd::SetInput{""});
  send(ev::cmd::OpenAuthDialog{build_copilot_enterprise_dialog()});
  send(ev::cmd::SetStatus{"Enter your GitHub Enterprise Server domain"});
}

// Normalizing and saving come before the marker is cleared. If either throws, the host stays
// pending and the dialog stays open, so the user can correct the input.
void finish_copilot_host_setup(std::string_view input, bool& copilot_host_pending, const CommandSink& send) {
  const std::string host = runtime::oauth::normalize_authority(input);
  runtime::login::save_github_copilot_config(host);
  copilot_host_pending = false;
  send(ev::cmd::CloseAuthDialog{});
  send(ev::cmd::SetBusy{false});
  send(ev::cmd::SetInput{""});
  send(ev::cmd::SetStatus{"Saved GitHub Copilot host: " + host});
  send(ev::cmd::Note{"GitHub Copilot authority configured for " + host +
                         ". Tamsu will use this authority for the GitHub device flow and Copilot token exchange.",
                     ev::TuiNoteKind::Status});
}

// OAuth for "openai" runs under the id "openai-codex"; other ids pass through unchanged.
std::string oauth_login_provider(std::string_view provider) {
  return provider == "openai" ? "openai-codex" : std::string(provider);
}

// Returns once the sign-in succeeds, fails or is cancelled, with the dialog closed in each case.
// While it runs it consumes the submissions itself, so the receiver must outlive the coroutine and
// text entered meanwhile is taken as a pasted callback.
asio::awaitable<void> run_oauth_login_dialog(OAuthLoginRun run, SubmissionReceiver& submissions, CommandSink send) {
  auto executor = co_await asio::this_coro::executor;
  // Mapped first, because the display name, the sign-in, the Copilot check and the model switch
  // below all use this id.
  run.provider = oauth_login_provider(run.provider);
  const std::string display_name = runtime::login::provider_display_name(run.provider);

  auto shared = std::make_shared<CallbackShared>(run.callback_send, display_name);
  auto manual = runtime::oauth::make_manual_input_channel(executor);

  send(ev::cmd::SetBusy{true});
  send(ev::cmd::SetInput{""});
  send(ev::cmd::OpenAuthDialog{
      build_oauth_dialog(display_name, "Starting browser sign-in…", 0, std::nullopt, std::nullopt)});
  send(ev::cmd::SetStatus{"Starting OAuth login for " + display_name + "..."});

  // The sign-in runs beside this loop and reports on its own channel; the
  // signal ends it when the user gives up.
  auto [finished_tx, finished] = core::async::make_unbounded_channel<std::exception_ptr>();
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto login = runtime::oauth::run_oauth_login(run.provider, make_callbacks(shared, manual), run.device_clock);
  // Holding cancel in the handler keeps the signal alive until the sign-in completes, which can be
  // after this coroutine has returned; the bound slot belongs to that signal. A null error_ptr
  // sent here means success.
  auto on_done = [finished_tx = finished_tx, cancel](std::exception_ptr error) { finished_tx.send(std::move(error)); };
  asio::co_spawn(executor, std::move(login), asio::bind_cancellation_slot(cancel->slot(), std::move(on_done)));

  std::optional<std::exception_ptr> outcome;
  bool cancelled = false;
  // The order of the sources fixes the indices used below: 0 is the sign-in result and 1 is user
  // input.
  core::async::FanIn sources(finished, submissions);
  while (!outcome && !cancelled) {
    auto picked = co_await sources.next();
    if (picked.index() == 0) {
      auto& done = std::get<0>(picked);
      // A channel that ends without a value becomes an error, since otherwise there would be
      // nothing to tell it from a completed sign-in.
      outcome = done ? std::move(*done) : std::make_exception_ptr(std::runtime_error("sign-in ended without a result"));
      break;
    }
    auto& submission = std::get<1>(picked);
    // A closed submission channel counts as giving up, the same as an explicit Cancel.
    if (!submission || std::holds_alternative<ev::sub::Cancel>(*submission)) {
      cancelled = true;
      manual->try_send(asio::error_code{}, std::string());
      break;
    }
    const std::string* text = nullptr;
    if (auto* t = std::get_if<ev::sub::Text>(&*submission)) text = &t->text;
    // Attached images are ignored; only the text can hold a callback URL.
    if (auto* t = std::get_if<ev::sub::TextWithImages>(&*submission)) text = &t->text;
    if (!text) continue;
    const std::string pasted(core::text::trim(*text));
    // Pressing Enter on blank input leaves the sign-in waiting.
    if (pasted.empty()) continue;
    manual->try_send(asio::error_code{}, pasted);
    send(ev::cmd::SetInput{""});
    std::optional<std::string> url, note;
    {
      std::lock_guard guard(shared->snapshot.mutex);
      url = shared->snapshot.url;
      note = shared->snapshot.status;
    }
    // Step 2 marks the paste step Active while the address and note stay visible from the
    // snapshot.
    send(ev::cmd::UpdateAuthDialog{build_oauth_dialog(display_name, kProcessingPaste, 2, url, note)});
    send(ev::cmd::SetStatus{"Processing pasted callback..."});
  }

  // Every way out of the loop passes here, so a sign-in abandoned by the user is told to stop and
  // its input channel is closed.
  cancel->emit(asio::cancellation_type::terminal);
  manual->close();

  send(ev::cmd::SetBusy{false});
  send(ev::cmd::CloseAuthDialog{});
  // Two levels are tested: the optional says that a result arrived, the pointer inside says that
  // it was an error. A null pointer falls through to the success path.
  if (!cancelled && outcome && *outcome) {
    const std::string reason = error_text(*outcome);
    send(ev::cmd::Note{"Authentication failed: " + reason, ev::TuiNoteKind::Error});
    send(ev::cmd::SetStatus{"Authentication failed"});
    co_return;
  }
  if (cancelled) {
    send(ev::cmd::SetStatus{"Authentication cancelled"});
    co_return;
  }
  std::string status = "Logged in to " + display_name;
  if (run.provider == "github-copilot") {
    // The count is read from the Copilot status after the sign-in has finished.
    status +=
        " • refreshed " + std::to_string(runtime::login::github_copilot_status().cached_models.size()) + " models";
  }
  std::optional<std::string> switched;
  // The switch is optional, and its returned name is added to the status only when there is one.
  if (run.switch_model) {
    try {
      switched = run.switch_model(run.provider);
    } catch (const std::exception&) {
      // The credential is stored; the model stays as it was.
    }
  }
  if (switched) status += " • switched to " + *switched;
  status += " • use /model to change";
  send(ev::cmd::SetStatus{std::move(status)});
}

}  // namespace tamsu::cli::client::menus

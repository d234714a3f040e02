#pragma once
// The terminal client's sign-in steps: the API-key and enterprise-host
// questions, storing the Copilot host, and one OAuth sign-in run to its end
// with its dialog fed from the flow's callbacks and pasted texts passed back
// to the flow. While an OAuth sign-in runs, only it reads the submissions.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/cli/client/menus/auth_menus.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/runtime/credentials/device_flow.hpp"

namespace tamsu::cli::client::menus {

using CommandSender = core::async::UnboundedSender<::tamsu::tui::events::TuiCommand>;
using SubmissionReceiver = core::async::UnboundedReceiver<::tamsu::tui::events::TuiSubmission>;

// Records the provider the next submitted text is the API key of
// ("openai-codex" keys are stored under "openai") and opens its dialog.
void begin_api_key_login(std::string_view provider, std::optional<std::string>& pending_api_key_provider,
                         const CommandSink& send);

// Asks for the GitHub Enterprise Server host.
void begin_copilot_enterprise_login(bool& copilot_host_pending, const CommandSink& send);

// Stores the host as the Copilot target. A host that cannot be read, or a
// store that cannot be written, throws before anything is sent.
void finish_copilot_host_setup(std::string_view input, bool& copilot_host_pending, const CommandSink& send);

// "openai" signs in to the ChatGPT subscription ("openai-codex").
std::string oauth_login_provider(std::string_view provider);

struct OAuthLoginRun {
  std::string provider;  // as chosen; mapped by oauth_login_provider
  // Where the flow's callbacks send their commands; called from any thread
  // (a send on a copy of the UI command sender), also after the run ended.
  CommandSink callback_send;
  // Called after a successful sign-in: the label of the model switched to, if any.
  std::function<std::optional<std::string>(const std::string& provider)> switch_model;
  runtime::oauth::DevicePollClock device_clock = runtime::oauth::DevicePollClock::system();
};

// Runs the sign-in of `run.provider` until it ends, fails, or the user
// cancels (Esc or a closed submission channel); always ends with the dialog
// closed and the UI not busy. Never throws.
asio::awaitable<void> run_oauth_login_dialog(OAuthLoginRun run, SubmissionReceiver& submissions, CommandSink send);

}  // namespace tamsu::cli::client::menus

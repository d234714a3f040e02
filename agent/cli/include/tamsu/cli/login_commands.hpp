#pragma once
// The `login` and `logout` subcommands: line dialogues on standard output and
// standard input around the stored credentials and the sign-in flows.
//
// A question is written without a line break, the output is flushed and one
// line is read and trimmed; a failed flush or read is an error of the
// command. End of input reads as an empty answer.

#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace tamsu::cli {

// Where a dialogue reads and writes. `input_fd` is the descriptor behind `in`
// (-1: none); when it is a terminal, a secret's typed keys are not echoed.
struct LineConsole {
  std::istream& in;
  std::ostream& out;
  int input_fd = -1;
};

// Standard input and output.
LineConsole standard_console();

// Writes the prompt, flushes, reads one line and trims it. `secret`: the
// terminal does not echo the typed keys (and a line break is written after).
std::string ask_line(LineConsole& console, std::string_view prompt, bool secret = false);

// The public GitHub host of the Copilot target prompt.
inline constexpr std::string_view kPublicGithubHost = "github.com";

inline constexpr std::string_view kNoProviderSelected = "No provider selected";

// A number from 1 picks that id ("Invalid selection" outside the list); any
// other answer, trimmed, is the id itself; an empty one throws
// kNoProviderSelected.
std::string resolve_provider_selection(std::string_view answer, std::span<const std::string> provider_ids);
std::string prompt_for_provider_login(LineConsole& console);
std::string prompt_for_github_copilot_domain(LineConsole& console);
// False when no key was entered (the dialogue says so); true when one was
// saved or the environment's was kept.
bool handle_api_key_login_cli(LineConsole& console, std::string_view provider);
asio::awaitable<void> handle_oauth_login_cli(LineConsole& console, std::string provider);
// None when nothing is stored.
std::optional<std::string> prompt_for_provider_logout(LineConsole& console);

// The bodies of `login` and `logout`; the provider as given, else asked for
// (a blank one throws kNoProviderSelected). `login` gives false when it ended
// without a credential: the user entered no key.
asio::awaitable<bool> handle_login(LineConsole& console, std::optional<std::string> provider);
void handle_logout(LineConsole& console, std::optional<std::string> provider);

// The terminal client's sign-in attempt: what its sign-in dialog shows while a
// flow runs, shared with the flow's callbacks.
struct SignInAttemptState {
  std::mutex mutex;
  std::optional<std::string> url;
  std::optional<std::string> status;
  std::optional<std::string> device_code;
};

inline constexpr std::string_view kBrowserOpened = "A browser should open locally.";
inline constexpr std::string_view kNoBrowser = "No local browser launcher detected. Open the URL manually.";
inline constexpr std::string_view kWaitingForBrowser = "Waiting for browser authentication…";

// The client's sign-in address callback: starts the browser, records the
// address and status (clearing the device code), then hands the waiting
// text, the address and the status to `show_dialog`, which posts the
// client's sign-in dialog (and drops it when the UI is gone).
void client_browser_step(
    const std::string& url, SignInAttemptState& state,
    const std::function<void(std::string_view waiting, const std::string& url, std::string_view status)>& show_dialog);

}  // namespace tamsu::cli

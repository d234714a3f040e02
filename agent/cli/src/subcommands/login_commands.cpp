/*
 * Carries out provider sign-in and sign-out as a dialogue on a LineConsole. handle_login settles
 * the provider, then lets sign_in_kind choose between typing an API key and an OAuth flow;
 * handle_logout offers the configured providers and removes the chosen one. Questions go through
 * ask_line, and answers to the numbered menus through resolve_provider_selection.
 * client_browser_step stands apart: it records a browser sign-in in state shared under a mutex and
 * can show it in a dialog.
 */
#include "tamsu/cli/login_commands.hpp"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "tamsu/cli/credential_summaries.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/browser.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/sign_in.hpp"
#include "tamsu/runtime/credentials/sources.hpp"

namespace tamsu::cli {

namespace {

// Echo off on a terminal for its lifetime.
class HiddenInput {
 public:
  // Does nothing for a negative descriptor, a non-terminal or a failed call. fd_ is set only once
  // echo is really off, so the destructor restores only what was changed.
  explicit HiddenInput(int fd) {
    if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    // Only echo is cleared; line editing stays as it was, so backspace keeps working while a
    // secret is typed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards terminal input not yet read, so keys typed ahead of the prompt do
    // not end up in the secret.
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) == 0) fd_ = fd;
  }
  ~HiddenInput() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  bool active() const { return fd_ >= 0; }
  // A copy would restore the terminal a second time, possibly too early.
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  int fd_ = -1;
  termios saved_{};
};

void line(LineConsole& console, std::string_view text) { console.out << text << '\n'; }

runtime::login::SignInKind sign_in_kind(std::string_view id) {
  const auto* meta = runtime::login::find_provider(id);
  // An id missing from the provider table is treated as an API key provider.
  return meta ? meta->sign_in : runtime::login::SignInKind::ApiKey;
}

std::string method_label(std::string_view id) {
  return sign_in_kind(id) == runtime::login::SignInKind::ApiKey ? "API key" : "OAuth";
}

std::vector<std::string> login_ids() {
  std::vector<std::string> ids;
  for (const auto& meta : runtime::login::provider_table()) ids.emplace_back(meta.id);
  return ids;
}

void print_storage_line(LineConsole& console) { line(console, "  Stored in: " + runtime::login::auth_path().string()); }

}  // namespace

// The descriptor must belong to the input stream, since ask_line turns off echo on one and reads
// from the other.
LineConsole standard_console() { return LineConsole{std::cin, std::cout, STDIN_FILENO}; }

std::string ask_line(LineConsole& console, std::string_view prompt, bool secret) {
  console.out << prompt;
  // The prompt has no newline, so it must be flushed to be visible before the read blocks.
  console.out.flush();
  if (!console.out) throw std::runtime_error("failed to flush standard output");
  std::string text;
  bool hidden = false;
  {
    // The guard lives only for this block, so echo is back on before anything else is printed or
    // thrown.
    HiddenInput guard(secret ? console.input_fd : -1);
    hidden = guard.active();
    std::getline(console.in, text);
  }
  // Only a real read error throws. End of input leaves the text empty, which callers treat like a
  // bare Enter.
  if (console.in.bad()) throw std::runtime_error("failed to read from standard input");
  // The user's Enter was not echoed, so the line break is written here.
  if (hidden) console.out << '\n';
  return std::string(core::text::trim(text));
}

std::string resolve_provider_selection(std::string_view answer, std::span<const std::string> provider_ids) {
  std::string_view trimmed = core::text::trim(answer);
  // An empty answer (or the end of the input) names no provider.
  if (trimmed.empty()) throw std::runtime_error(std::string(kNoProviderSelected));
  // One leading plus is accepted, so "+2" means 2; "++2" is not numeric and is returned as a name.
  std::string_view digits = trimmed.starts_with('+') ? trimmed.substr(1) : trimmed;
  const bool numeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (numeric) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      // The menu counts from 1: with three providers "3" gives the last entry, while "0" and "4"
      // throw.
      if (n == 0 || n > provider_ids.size()) throw std::runtime_error("Invalid selection");
      return provider_ids[n - 1];
    }
    // Too large for 64 bits: not a number, so the text itself.
  }
  // A name is returned without checking it against the list.
  return std::string(trimmed);
}

std::string prompt_for_provider_login(LineConsole& console) {
  // The same list numbers the menu and resolves the answer; using two lists could make a number
  // pick the wrong provider.
  const auto ids = login_ids();
  line(console, "Available providers:");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    line(console, fmt::format("  {}. {} ({}) {}", i + 1, runtime::login::provider_display_name(ids[i]),
                              method_label(ids[i]), get_provider_status(ids[i])));
    line(console, "     " + runtime::login::provider_login_hint(ids[i]));
  }
  line(console, "");
  return resolve_provider_selection(ask_line(console, "Select provider (number or name): "), ids);
}

std::string prompt_for_github_copilot_domain(LineConsole& console) {
  line(console, "GitHub Copilot sign-in target:");
  line(console, fmt::format("  Press Enter for {}, or enter your GitHub Enterprise Server domain.", kPublicGithubHost));
  std::string answer = ask_line(console, fmt::format("Domain [{}]: ", kPublicGithubHost));
  // Enter or end of input picks the public host; only typed domains are normalized.
  if (answer.empty()) return std::string(kPublicGithubHost);
  return runtime::login::normalize_github_domain(answer);
}

bool handle_api_key_login_cli(LineConsole& console, std::string_view provider) {
  const auto meta = runtime::login::provider_meta(provider);
  const std::string variable(meta.api_key_env);
  if (!variable.empty()) {
    auto value = core::env::get(variable);
    // An empty value or one that is not valid UTF-8 counts as unset, so the user goes straight to
    // the key prompt.
    if (value && !value->empty() && core::text::is_valid_utf8(*value)) {
      line(console, fmt::format("✓ {} is already set via environment variable {}", provider, variable));
      std::string answer = ask_line(console, "Override with manual key? [y/N]: ");
      // Anything but "y" or "Y", including end of input, keeps the environment variable and counts
      // as signed in without storing a key.
      if (answer != "y" && answer != "Y") return true;
    }
  }
  if (!meta.key_page.empty()) {
    line(console, "");
    line(console, fmt::format("Get your API key from: {}", meta.key_page));
  }
  line(console, fmt::format("(Tip: you can also set {} environment variable instead)", variable));
  line(console, "");
  std::string key = ask_line(console, fmt::format("Enter API key for {}: ", provider), true);
  // An empty key saves nothing and returns false, which handle_login passes on to its caller.
  if (key.empty()) {
    line(console, "No key entered, aborting.");
    return false;
  }
  runtime::login::save_api_key(provider, std::move(key));
  line(console, fmt::format("✓ API key saved for {}", provider));
  print_storage_line(console);
  return true;
}

asio::awaitable<void> handle_oauth_login_cli(LineConsole& console, std::string provider) {
  line(console, fmt::format("Starting OAuth login for {}…", provider));
  // The flow calls back from its own task; one writer at a time.
  auto lock = std::make_shared<std::mutex>();
  // Each callback holds its own share of the mutex, so it lives as long as they do. The console is
  // captured by reference and must outlive the flow.
  runtime::oauth::OAuthCallbacks callbacks;
  callbacks.on_auth_url = [&console, lock](std::string url) {
    std::lock_guard guard(*lock);
    line(console, "");
    line(console, "Open this URL to continue authentication:");
    line(console, "  " + url);
    line(console, "");
    // Flushed before the browser is tried, so the user can already see the address if opening it
    // is slow or fails.
    console.out.flush();
    if (!runtime::login::try_open_browser(url)) {
      line(console, kNoBrowser);
      console.out.flush();
    }
  };
  callbacks.on_device_code = [&console, lock](const runtime::oauth::OAuthDeviceCode& code) {
    std::lock_guard guard(*lock);
    line(console, fmt::format("Device verification URL: {}", code.verification_uri));
    line(console, fmt::format("tamsu generated this device code for you: {}", code.user_code));
    line(console, "Enter that code on the GitHub device page above.");
    console.out.flush();
  };
  callbacks.on_progress = [&console, lock](std::string text) {
    std::lock_guard guard(*lock);
    line(console, "  " + text);
    console.out.flush();
  };
  // A failed login leaves by exception here, so the success lines below are reached only after the
  // flow has completed.
  co_await runtime::oauth::run_oauth_login(provider, std::move(callbacks));
  line(console, fmt::format("✓ Logged in to {}", provider));
  if (provider == "github-copilot") {
    const auto status = runtime::login::github_copilot_status();
    if (status.domain) line(console, "  Authority: " + *status.domain);
    if (status.login) line(console, "  GitHub user: " + *status.login);
    if (!status.cached_models.empty()) {
      line(console, fmt::format("  Refreshed Copilot models: {}", status.cached_models.size()));
    }
  }
  print_storage_line(console);
}

std::optional<std::string> prompt_for_provider_logout(LineConsole& console) {
  const auto ids = configured_providers();
  // Having nothing to log out from is a normal outcome: handle_logout gets no id and removes
  // nothing.
  if (ids.empty()) {
    line(console, "No providers logged in.");
    return std::nullopt;
  }
  line(console, "Logged-in providers:");
  for (std::size_t i = 0; i < ids.size(); ++i) line(console, fmt::format("  {}. {}", i + 1, ids[i]));
  line(console, "");
  return resolve_provider_selection(ask_line(console, "Select provider to logout: "), ids);
}

asio::awaitable<bool> handle_login(LineConsole& console, std::optional<std::string> provider) {
  std::string id = provider ? std::move(*provider) : prompt_for_provider_login(console);
  // Catches a blank id passed in by the caller; a blank menu answer has already thrown in
  // resolve_provider_selection.
  if (core::text::is_blank(id)) throw std::runtime_error(std::string(kNoProviderSelected));
  // Only the API key path can turn this to false; the OAuth paths report failure by throwing.
  bool signed_in = true;
  // Taken before the id is moved into one of the branches.
  const auto kind = sign_in_kind(id);
  if (kind == runtime::login::SignInKind::BrowserOAuth) {
    co_await handle_oauth_login_cli(console, std::move(id));
  } else if (kind == runtime::login::SignInKind::DeviceOAuth) {
    std::string domain = prompt_for_github_copilot_domain(console);
    // The target is saved before the sign-in starts, so it stays stored even if the flow then
    // fails.
    runtime::login::save_github_copilot_config(domain);
    line(console, fmt::format("✓ Saved GitHub Copilot target: {}", domain));
    co_await handle_oauth_login_cli(console, std::move(id));
  } else {
    signed_in = handle_api_key_login_cli(console, id);
  }
  console.out.flush();
  co_return signed_in;
}

void handle_logout(LineConsole& console, std::optional<std::string> provider) {
  std::optional<std::string> id = provider ? std::move(provider) : prompt_for_provider_logout(console);
  if (id) {
    if (runtime::login::remove_auth(*id)) {
      line(console, fmt::format("✓ Logged out from {}", *id));
    } else {
      // An unknown provider is only reported; it does not raise an error.
      line(console, fmt::format("Provider {} not found in auth store.", *id));
    }
  }
  console.out.flush();
}

void client_browser_step(
    const std::string& url, SignInAttemptState& state,
    const std::function<void(std::string_view waiting, const std::string& url, std::string_view status)>& show_dialog) {
  // The browser is tried before the lock is taken, so other users of the state do not wait for it.
  const std::string_view status = runtime::login::try_open_browser(url) ? kBrowserOpened : kNoBrowser;
  {
    std::lock_guard guard(state.mutex);
    state.url = url;
    state.status = std::string(status);
    // Drops a device code left from an earlier step, so it is not shown beside the new URL.
    state.device_code.reset();
  }
  // Called after the lock is released, so the dialog may lock the state itself. An empty function
  // is skipped, leaving just the state updated.
  if (show_dialog) show_dialog(kWaitingForBrowser, url, status);
}

}  // namespace tamsu::cli

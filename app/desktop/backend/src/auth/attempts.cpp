/*
 * Runs OAuth sign-ins in the background and keeps a table of attempts that callers ask about by
 * id. start prepares the provider on the blocking pool, enters an Attempt in the table, launches
 * the flow on the attempt's strand and returns a first snapshot. The flow's callbacks then rewrite
 * that snapshot, while state, submit and cancel look the attempt up and act on it. The table is
 * reached under table_gate_, a running attempt's snapshot under its own mutex. After a cancel the
 * snapshot is final, except that a flow which still ends without error turns it into a success.
 */
#include "tamsu/desktop/auth/attempts.hpp"

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/state.hpp"
#include "tamsu/runtime/credentials/browser.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/sign_in.hpp"
#include "tamsu/runtime/desktop/model_options.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::auth {

namespace login = runtime::login;

// The snapshot the commands copy and the flow's callbacks update, each under
// its mutex; the flow's end and a cancel decide the outcome together.
struct DesktopAuthManager::Attempt {
  // Guards the snapshot and cancel_requested, so that a cancel and the end of the flow see each
  // other's decision. It is held for short, non-suspending sections only.
  std::mutex mutex;
  DesktopAuthAttemptSnapshot snapshot;
  bool cancel_requested = false;
  std::shared_ptr<runtime::oauth::ManualInputChannel> input;
  // The flow runs on this strand, where its cancellation is emitted too.
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel_signal;

  explicit Attempt(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

  DesktopAuthAttemptSnapshot copy() {
    std::lock_guard guard(mutex);
    return snapshot;
  }
  template <class F>
  void update(F change) {
    std::lock_guard guard(mutex);
    // Drops reports that arrive after the outcome is set; otherwise a late progress message could
    // replace "cancelled" with "waiting".
    if (!snapshot.completed) change(snapshot);
  }
};

// Held from the lookup or insert to the copy; released on every path.
class DesktopAuthManager::TableLock {
 public:
  // Waiting for the gate suspends the coroutine and does not block its thread. The result must be
  // kept in a named variable, since a discarded temporary would give the gate back at once.
  static asio::awaitable<TableLock> take(DesktopAuthManager& manager) {
    co_return TableLock(co_await tools::AsyncGate::acquire_exclusive(manager.table_gate_));
  }

 private:
  explicit TableLock(tools::AsyncGate::Hold hold) : hold_(std::move(hold)) {}
  tools::AsyncGate::Hold hold_;
};

namespace {

// An attempt started for "openai" runs and is reported as "openai-codex", since start uses the
// mapped name from here on. An unlisted provider throws.
std::string oauth_provider(const std::string& provider) {
  if (provider == "openai") return "openai-codex";
  if (provider == "anthropic" || provider == "openai-codex" || provider == "github-copilot") return provider;
  throw AuthError(fmt::format("OAuth is not available for {}", provider));
}

// The status hangs on the flow's wording, and the search is case-sensitive: "Exchanging code"
// gives "exchanging", while a text without that word gives "waiting".
std::string progress_status(std::string_view text) {
  return text.find("Exchanging") != std::string_view::npos ? "exchanging" : "waiting";
}

}  // namespace

AuthFlowRunner default_auth_flow_runner() {
  // The lambda is itself a coroutine; it captures nothing and takes its parameters by value, so it
  // does not depend on the lambda object or the caller's variables after a suspension.
  return [](std::string provider, runtime::oauth::OAuthCallbacks callbacks) -> asio::awaitable<void> {
    co_await runtime::oauth::run_oauth_login(std::move(provider), std::move(callbacks));
  };
}

DesktopAuthManager::DesktopAuthManager(AuthFlowRunner runner, BrowserOpener open_browser)
    : runner_(std::move(runner)),
      open_browser_(open_browser ? std::move(open_browser)
                                 : BrowserOpener([](const std::string& url) { return login::try_open_browser(url); })),
      table_gate_(tools::AsyncGate::create()) {}

DesktopAuthManager::~DesktopAuthManager() = default;

asio::awaitable<DesktopAuthAttemptSnapshot> DesktopAuthManager::start(std::string provider,
                                                                      std::optional<std::string> authority) {
  // Touches files, so it runs on the blocking pool. It finishes before an attempt is entered in
  // the table, so a refused provider or an unreadable store leaves no attempt behind. An authority
  // given for a provider other than Copilot is ignored.
  auto prepare = [provider, authority]() -> std::string {
    ensure_auth_store_readable();
    std::string mapped = oauth_provider(provider);
    if (mapped == "github-copilot" && authority) {
      login::save_github_copilot_config(login::normalize_github_domain(*authority));
    }
    return mapped;
  };
  std::string mapped;
  try {
    mapped = co_await tools::run_blocking_as_thrown(std::move(prepare));
  } catch (const AuthError&) {
    // AuthError passes unchanged; other standard exceptions are turned into one with the same
    // text, so callers have a single type to handle.
    throw;
  } catch (const std::exception& e) {
    throw AuthError(e.what());
  }
  std::string label = login::provider_display_name(mapped);
  auto executor = co_await asio::this_coro::executor;

  auto attempt = std::make_shared<Attempt>(executor);
  attempt->snapshot.id = session::generate_uuid();
  attempt->snapshot.provider = mapped;
  attempt->snapshot.status = "starting";
  attempt->snapshot.message = fmt::format("Starting {} sign-in\u2026", label);
  // Copilot signs in with a device code, so there is no callback URL to paste.
  attempt->snapshot.can_paste_callback = mapped != "github-copilot";
  attempt->input = runtime::oauth::make_manual_input_channel(executor);
  {
    // The inner block gives the gate back before the flow is built and launched, so commands for
    // other attempts need not wait for that.
    auto lock = co_await TableLock::take(*this);
    attempts_.emplace(attempt->snapshot.id, attempt);
  }

  runtime::oauth::OAuthCallbacks callbacks;
  // The callbacks do not keep the attempt alive; the strong pointer in on_end does so until the
  // flow ends.
  std::weak_ptr<Attempt> weak = attempt;
  callbacks.on_auth_url = [weak, open = open_browser_](std::string url) {
    // The browser is opened before the mutex is taken, so a slow opener does not hold up readers
    // of the snapshot.
    bool opened = open(url);
    if (auto a = weak.lock()) {
      a->update([&](DesktopAuthAttemptSnapshot& s) {
        s.status = "waiting_browser";
        s.message = opened ? "A browser should open locally. Finish sign-in there, then come back if we need the "
                             "callback URL."
                           : "Open the sign-in URL in your browser, then come back here.";
        s.auth_url = url;
        s.browser_opened = opened;
      });
    }
  };
  callbacks.on_device_code = [weak](const runtime::oauth::OAuthDeviceCode& code) {
    if (auto a = weak.lock()) {
      a->update([&](DesktopAuthAttemptSnapshot& s) {
        s.status = "waiting_device";
        s.message = fmt::format("Open {} and enter code {}", code.verification_uri, code.user_code);
        s.verification_url = code.verification_uri;
        s.user_code = code.user_code;
      });
    }
  };
  callbacks.on_progress = [weak](std::string text) {
    if (auto a = weak.lock()) {
      a->update([&](DesktopAuthAttemptSnapshot& s) {
        // The status must be worked out first, because the next line moves the text away.
        s.status = progress_status(text);
        s.message = std::move(text);
      });
    }
  };
  callbacks.manual_input = attempt->input;

  auto flow = runner_(mapped, std::move(callbacks));
  auto on_end = [attempt, label](std::exception_ptr error) {
    // Closing the channel makes later submit calls fail instead of handing input to a flow that
    // has ended.
    attempt->input->close();
    if (!error) runtime::desktop::clear_desktop_model_options_cache();
    std::lock_guard guard(attempt->mutex);
    auto& s = attempt->snapshot;
    if (!error) {
      // The credentials were stored: that stands even after a cancel.
      s.status = "succeeded";
      s.message = fmt::format("Logged in to {}", label);
      s.completed = true;
      s.succeeded = true;
      s.error.reset();
      return;
    }
    // cancel has already written the final snapshot, and the error may be nothing but the
    // cancellation itself, so it must not become "failed".
    if (attempt->cancel_requested) return;
    std::string text = "sign-in failed";
    try {
      // Rethrowing is the way to reach the message inside an exception_ptr; something that is not
      // a std::exception keeps the general text.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    s.status = "failed";
    s.message = "Authentication failed";
    s.completed = true;
    s.succeeded = false;
    s.error = std::move(text);
  };
  // Binding the slot lets cancel_signal stop the flow. The signal lives in the Attempt, which the
  // copy held by on_end keeps alive long enough.
  asio::co_spawn(attempt->strand, std::move(flow), asio::bind_cancellation_slot(attempt->cancel_signal.slot(), on_end));
  // The flow may already be running on another thread, so this copy can be past "starting".
  co_return attempt->copy();
}

// Takes no lock itself: the caller must hold the TableLock while this reads the table.
asio::awaitable<std::shared_ptr<DesktopAuthManager::Attempt>> DesktopAuthManager::find(const std::string& attempt_id) {
  auto it = attempts_.find(attempt_id);
  if (it == attempts_.end()) throw AuthError(fmt::format("Unknown auth attempt: {}", attempt_id));
  co_return it->second;
}

asio::awaitable<DesktopAuthAttemptSnapshot> DesktopAuthManager::state(std::string attempt_id) {
  auto lock = co_await TableLock::take(*this);
  auto attempt = co_await find(attempt_id);
  co_return attempt->copy();
}

asio::awaitable<DesktopAuthAttemptSnapshot> DesktopAuthManager::submit(std::string attempt_id, std::string value) {
  auto lock = co_await TableLock::take(*this);
  auto attempt = co_await find(attempt_id);
  // A channel that takes no more, for instance because on_end has closed it, returns false, and
  // the caller gets an error instead of a lost value.
  if (!attempt->input->try_send(asio::error_code{}, std::move(value))) {
    throw AuthError("Auth attempt is no longer accepting input");
  }
  co_return attempt->copy();
}

asio::awaitable<DesktopAuthAttemptSnapshot> DesktopAuthManager::cancel(std::string attempt_id) {
  auto lock = co_await TableLock::take(*this);
  auto attempt = co_await find(attempt_id);
  {
    std::lock_guard guard(attempt->mutex);
    // The flow finished first, or this is a second cancel: the outcome stands and is returned as
    // it is.
    if (attempt->snapshot.completed) co_return attempt->snapshot;
    attempt->cancel_requested = true;
    attempt->snapshot.status = "cancelled";
    attempt->snapshot.message = "Authentication cancelled";
    attempt->snapshot.completed = true;
    attempt->snapshot.succeeded = false;
  }
  // The empty value wakes a flow that is waiting for pasted input. The result is ignored because
  // the channel may be closed by now.
  attempt->input->try_send(asio::error_code{}, std::string());
  // A cancellation signal is not thread-safe, so it is emitted on the strand the flow runs on. The
  // captured pointer keeps the signal alive until then.
  asio::post(attempt->strand, [attempt] { attempt->cancel_signal.emit(asio::cancellation_type::terminal); });
  co_return attempt->copy();
}

}  // namespace tamsu::desktop::auth

// Sign-in attempts driven by scripted flows: the snapshots the interface
// polls, pasted input, cancellation and the attempt table's refusals.

#include "tamsu/desktop/auth/attempts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/desktop/model_options.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/loopback.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::auth {
namespace {

using namespace std::chrono_literals;
using runtime::oauth::OAuthCallbacks;

// Runs each attempt on a small pool while the test thread blocks or polls. Storage and credentials
// are redirected into a temporary directory, so a test never touches the user's own sign-ins.
class AuthAttemptsTest : public ::testing::Test {
 protected:
  AuthAttemptsTest() {
    overrides_.push_back(std::make_unique<core::env::ScopedOverride>("TAMSU_STORAGE_ROOT", root_.path().string()));
    overrides_.push_back(
        std::make_unique<core::env::ScopedOverride>("TAMSU_AUTH_PATH", (root_.path() / "auth.json").string()));
  }
  // The destructor body runs before members are destroyed, so the pool's work ends while the
  // overrides and the temporary directory are still in place.
  ~AuthAttemptsTest() override { pool_.join(); }

  template <class T>
  T call(asio::awaitable<T> step) {
    // get() blocks until the coroutine ends and rethrows what it threw, which is how error_of sees
    // an AuthError.
    return asio::co_spawn(pool_, std::move(step), asio::use_future).get();
  }
  std::string error_of(asio::awaitable<DesktopAuthAttemptSnapshot> step) {
    try {
      call(std::move(step));
    } catch (const AuthError& e) {
      return e.what();
    }
    // Returned when the call succeeds, so a comparison with an expected message fails with
    // readable text.
    return "no error";
  }
  // Polls until the snapshot satisfies `done` (the flow runs on the pool).
  template <class F>
  DesktopAuthAttemptSnapshot poll(DesktopAuthManager& manager, const std::string& id, F done) {
    // Sleeps for at most 400 times 5 ms, about two seconds, plus the time of the calls. Wait only
    // for states that last: one that comes and goes between two polls is missed.
    for (int i = 0; i < 400; ++i) {
      auto s = call(manager.state(id));
      if (done(s)) return s;
      std::this_thread::sleep_for(5ms);
    }
    // ADD_FAILURE doesn't stop the test, so the last snapshot is returned and the caller's checks
    // still run against it.
    auto last = call(manager.state(id));
    ADD_FAILURE() << "attempt never reached the awaited state: " << to_json(last).dump();
    return last;
  }

  tamsu::testing::TempDir root_{"auth-attempts"};
  std::vector<std::unique_ptr<core::env::ScopedOverride>> overrides_;
  asio::thread_pool pool_{2};
};

// Hands out the sign-in address, waits for a pasted code, reports the exchange.
asio::awaitable<void> browser_flow(std::string, OAuthCallbacks callbacks) {
  // The flow then parks on the input channel, which keeps the attempt in waiting_browser until the
  // test submits or cancels.
  callbacks.on_auth_url("https://auth.example/authorize?x=1");
  auto code = co_await callbacks.manual_input->async_receive(asio::use_awaitable);
  // An empty code stands for cancelled input here, so it ends the flow as an error instead of
  // being exchanged.
  if (code.empty()) throw std::runtime_error("Manual input cancelled");
  callbacks.on_progress("Exchanging " + code);
  co_return;
}

TEST_F(AuthAttemptsTest, ABrowserAttemptRunsFromStartToStoredCredentials) {
  std::vector<std::string> opened;
  DesktopAuthManager manager(browser_flow, [&](const std::string& url) {
    opened.push_back(url);
    // The opener reports that no browser was opened; the attempt still goes on to wait, and its
    // message asks the user to open the address.
    return false;
  });
  // Provider names are matched exactly: neither the leading space nor the capital is forgiven, and
  // the message repeats the name as given, hence the two spaces.
  EXPECT_EQ(error_of(manager.start(" anthropic", std::nullopt)), "OAuth is not available for  anthropic");
  EXPECT_EQ(error_of(manager.start("Anthropic", std::nullopt)), "OAuth is not available for Anthropic");
  EXPECT_EQ(error_of(manager.state("nope")), "Unknown auth attempt: nope");

  // Seeds the shared model options cache so that the check after sign-in can see the entry gone.
  runtime::desktop::desktop_model_options_cache().store("key", runtime::desktop::ModelOptionList(1));
  auto first = call(manager.start("openai", "ignored.example"));
  // The short name openai is accepted, but the attempt carries the provider it maps to.
  EXPECT_EQ(first.provider, "openai-codex");
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_TRUE(first.can_paste_callback);
  EXPECT_FALSE(first.completed);

  auto waiting = poll(manager, first.id, [](const auto& s) { return s.status == "waiting_browser"; });
  EXPECT_EQ(waiting.message, "Open the sign-in URL in your browser, then come back here.");
  EXPECT_EQ(waiting.auth_url, "https://auth.example/authorize?x=1");
  EXPECT_EQ(opened, std::vector<std::string>{"https://auth.example/authorize?x=1"});
  // Reading the state must not alter it: with the flow parked, two reads give equal snapshots.
  EXPECT_EQ(call(manager.state(first.id)), waiting);

  // The answer is the attempt as it stands once the code is handed over: the
  // flow may already have taken it and finished by then.
  auto submitted = call(manager.submit(first.id, " code-1 "));
  EXPECT_EQ(submitted.id, first.id);
  // The flow runs on another thread, so all three answers are legitimate: not yet taken, being
  // exchanged, or already finished.
  EXPECT_TRUE(submitted == waiting || submitted.status == "exchanging" || submitted.succeeded)
      << to_json(submitted).dump();
  auto done = poll(manager, first.id, [](const auto& s) { return s.completed; });
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_TRUE(done.succeeded);
  EXPECT_EQ(done.message, "Logged in to " + runtime::login::provider_display_name("openai-codex"));
  EXPECT_EQ(done.error, std::nullopt);
  // Signing in can change which models are on offer, so the options cached before it must not
  // survive.
  EXPECT_EQ(runtime::desktop::desktop_model_options_cache().find("key"), nullptr);

  // The finished attempt stays in the table: it refuses input with its own message rather than as
  // an unknown attempt.
  EXPECT_EQ(error_of(manager.submit(first.id, "late")), "Auth attempt is no longer accepting input");
  EXPECT_EQ(call(manager.cancel(first.id)), done) << "a cancel after the end changes nothing";
  auto json = to_json(done);
  // Looks at the first key met when iterating, so it also depends on the order in which the object
  // keeps its keys.
  EXPECT_EQ(json.begin().key(), "id");
  EXPECT_TRUE(json["verificationUrl"].is_null());
}

// Covers two kinds of flow: one that waits on the input channel, and one that never looks at it
// and so can't notice the channel closing.
TEST_F(AuthAttemptsTest, CancelEndsTheFlowAndTheAttemptStaysCancelled) {
  auto ignores_input = [](std::string, OAuthCallbacks callbacks) -> asio::awaitable<void> {
    callbacks.on_device_code({"ABCD-1234", "https://github.example/login/device"});
    // An hour is far beyond the polling limit, so the test passes only if cancelling stops the
    // wait itself.
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
  };
  for (auto runner : std::vector<AuthFlowRunner>{browser_flow, ignores_input}) {
    DesktopAuthManager manager(runner, [](const std::string&) { return true; });
    auto first = call(manager.start("github-copilot", std::nullopt));
    // False for both runners, though browser_flow does read pasted input: the flag follows the
    // provider, not the flow.
    EXPECT_FALSE(first.can_paste_callback);
    // The runners settle in different states, waiting_browser and waiting_device, so the poll
    // waits only for the attempt to leave starting.
    auto waiting = poll(manager, first.id, [](const auto& s) { return s.status != "starting"; });
    auto cancelled = call(manager.cancel(first.id));
    // The cancel answers with the final state at once, although the flow may still be winding
    // down.
    EXPECT_EQ(cancelled.status, "cancelled");
    EXPECT_EQ(cancelled.message, "Authentication cancelled");
    EXPECT_TRUE(cancelled.completed);
    EXPECT_FALSE(cancelled.succeeded);
    // The flow ends (its input closes) and the outcome stays the cancel.
    bool closed = false;
    // The refusal of input is the outward sign that the flow has ended. The state is read again
    // only after that, because a late error from the flow could otherwise overwrite the cancelled
    // status unseen.
    for (int i = 0; i < 400 && !closed; ++i) {
      closed = error_of(manager.submit(first.id, "x")) == "Auth attempt is no longer accepting input";
      if (!closed) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(call(manager.state(first.id)).status, "cancelled");
    // Only the second runner hands out a device code, so these checks apply to its pass of the
    // loop.
    if (waiting.status == "waiting_device") {
      EXPECT_EQ(waiting.message, "Open https://github.example/login/device and enter code ABCD-1234");
      EXPECT_EQ(waiting.user_code, "ABCD-1234");
    }
  }
}

TEST_F(AuthAttemptsTest, AFailedFlowShowsItsError) {
  DesktopAuthManager manager([](std::string, OAuthCallbacks callbacks) -> asio::awaitable<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the plain call to the runner instead of the awaited flow.
    callbacks.on_progress("Waiting for the callback");
    throw std::runtime_error("token endpoint said no");
    co_return;
  });
  // Starting succeeds even though the flow is bound to fail; the failure shows only in later
  // snapshots.
  auto first = call(manager.start("anthropic", std::nullopt));
  auto done = poll(manager, first.id, [](const auto& s) { return s.completed; });
  EXPECT_EQ(done.status, "failed");
  // The message stays general, and the text of the exception goes in the separate error field.
  EXPECT_EQ(done.message, "Authentication failed");
  EXPECT_EQ(done.error, "token endpoint said no");
}

// Linux lists one entry per live thread under /proc/self/task, so this also counts threads started
// by libraries.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The attempt table's lock starts no threads of its own: a channel on asio's
// system executor once left twice the processors' count idle in every program.
TEST_F(AuthAttemptsTest, TheAttemptTableStartsNoThreadsOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context context;
        const std::size_t before = thread_count();
        DesktopAuthManager manager([](std::string, OAuthCallbacks) -> asio::awaitable<void> { co_return; });
        // A look-up takes and leaves the lock; an unknown attempt is refused. The
        // completion runs on the context (use_future would start asio's pool itself).
        bool refused = false;
        asio::co_spawn(context, manager.state("no-such-attempt"),
                       [&refused](std::exception_ptr error, const DesktopAuthAttemptSnapshot&) { refused = !!error; });
        context.run();
        std::exit(refused && thread_count() == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The real Claude sign-in behind the attempt: the address handed to the
// browser, the pasted code exchanged with a fake token server, the profile
// stored, and no token in what the interface sees.
TEST_F(AuthAttemptsTest, ARealSignInRunsToTheStoredProfile) {
  // A proxy set in the developer's environment could catch the requests meant for the loopback
  // servers, so both spellings of each variable are overridden with no value.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    // Kept in the fixture's list rather than a local, so they hold until the pool has been joined.
    overrides_.push_back(std::make_unique<core::env::ScopedOverride>(name, std::nullopt));
  }
  // One server answers the token exchange; the other only lends its address to the authorize page.
  tamsu::testing::FakeHttpServer tokens, page;
  runtime::oauth::OAuthEndpoints endpoints;
  endpoints.claude_auth_origin = tokens.base_url();
  endpoints.claude_authorize_origin = page.base_url();
  // A free port keeps the callback listener from clashing with another process on a fixed one.
  endpoints.claude_callback_port = tamsu::testing::free_port();
  // Declared before the manager, so the redirected endpoints outlive it.
  runtime::oauth::ScopedEndpoints scoped(endpoints);
  // Just one reply is queued, matching the single token request expected below.
  tokens.enqueue(tamsu::testing::FakeResponse::json(
      200, R"({"access_token":"at-secret-e2e","refresh_token":"rt-secret-e2e","expires_in":3600})"));

  std::vector<std::string> opened;
  DesktopAuthManager manager(default_auth_flow_runner(), [&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  auto first = call(manager.start("anthropic", std::nullopt));
  auto waiting = poll(manager, first.id, [](const auto& s) { return s.auth_url.has_value(); });
  // Guards the dereferences below, because poll returns a snapshot even when it gave up waiting.
  ASSERT_TRUE(waiting.auth_url.has_value());
  EXPECT_TRUE(waiting.auth_url->starts_with(page.base_url() + "/oauth/authorize?")) << *waiting.auth_url;
  EXPECT_EQ(opened, std::vector<std::string>{*waiting.auth_url});
  EXPECT_TRUE(waiting.browser_opened);
  const std::string& url = *waiting.auth_url;
  const auto at = url.find("&state=");
  ASSERT_NE(at, std::string::npos);
  // Takes the text between "&state=", seven characters long, and the next "&". With at = 40 and
  // the next "&" at 50, it starts at 47 and takes 50 - 40 - 7 = 3 characters. If state comes last,
  // find gives npos and substr stops at the end of the address.
  std::string state = url.substr(at + 7, url.find('&', at + 7) - at - 7);

  // The pasted form is code#state. The state must be the one from this attempt's own address, and
  // the request body below shows the two parts sent separately.
  call(manager.submit(first.id, "pasted-code#" + state));
  auto done = poll(manager, first.id, [](const auto& s) { return s.completed; });
  EXPECT_EQ(done.status, "succeeded") << done.error.value_or("");
  EXPECT_TRUE(done.succeeded);
  // Must hold before the first request is read by index.
  ASSERT_EQ(tokens.request_count(), 1u);
  auto body = nlohmann::json::parse(tokens.requests().at(0).body);
  EXPECT_EQ(body["code"], "pasted-code");
  EXPECT_EQ(body["state"], state);
  // This is the file that the fixture's TAMSU_AUTH_PATH override points to.
  std::ifstream stored(root_.path() / "auth.json");
  std::stringstream text;
  text << stored.rdbuf();
  EXPECT_NE(text.str().find("at-secret-e2e"), std::string::npos);
  // Both fake tokens end in secret-e2e, so one search covers the access token and the refresh
  // token.
  EXPECT_EQ(to_json(done).dump().find("secret-e2e"), std::string::npos);
  // The opener only records the address, so no request should reach the page server; one here
  // would mean the flow had fetched the page itself.
  EXPECT_EQ(page.request_count(), 0u);
}

}  // namespace
}  // namespace tamsu::desktop::auth

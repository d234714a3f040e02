// The GitHub Copilot device sign-in against fake GitHub and Copilot servers,
// with a fake clock: intervals, slow_down steps and deadlines pass without
// waiting.

#include <numeric>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "support/async_runner.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/device_flow.hpp"
#include "tamsu/runtime/credentials/sign_in.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::runtime::oauth {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using tamsu::testing::FakeResponse;
using testing::CredentialTest;

// RefusalsEndPolling searches the error texts for this exact string, so the scripted replies and
// the polled device must both use it.
constexpr const char* kDeviceCode = "dc_SECRET_device_42";

// Time moves only when the flow sleeps; every sleep is recorded.
struct FakeClock {
  // Shared with the DevicePollClock handed to the flow, so the test and the flow read the same
  // time.
  std::shared_ptr<tamsu::testing::FakeClock> time = std::make_shared<tamsu::testing::FakeClock>();
  // Guards `sleeps`, which the flow appends to while it runs on the runner.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::duration> sleeps;
  // Sleeps of the real timer instead, so only pasted input can end a wait.
  bool block = false;

  // The sleep keeps a pointer to this object, so the object has to outlive any flow started with
  // the clock.
  DevicePollClock clock() {
    return DevicePollClock{time, [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
                             {
                               // The inner block releases the mutex before the co_await. Held
                               // across the suspension, it would block waits() for as long as the
                               // sleep lasts.
                               std::lock_guard lock(mutex);
                               sleeps.push_back(d);
                             }
                             // Time moves before the sleep returns, so the flow's next deadline
                             // test already sees the wait as passed.
                             time->advance(d);
                             // One hour is far beyond the 10 s that poll_error allows, so a test
                             // that sets `block` can finish only through the manual channel.
                             if (block) co_await DevicePollClock::system().sleep(1h);
                           }};
  }
  std::vector<seconds> waits() {
    std::lock_guard lock(mutex);
    std::vector<seconds> out;
    // duration_cast cuts fractions of a second, so waits() compares whole seconds.
    for (auto d : sleeps) out.push_back(std::chrono::duration_cast<seconds>(d));
    return out;
  }
};

// `tail` holds the remaining fields and must start with a comma.
std::string device_reply(const std::string& tail) {
  return std::string(R"({"device_code":")") + kDeviceCode +
         R"(","user_code":"ABCD-1234","verification_uri":"https://github.com/login/device")" + tail + "}";
}

// Runs the poll on runner_ against the fake github_web server. Replies have to be queued with
// poll_reply before poll_error is called, since that call starts the flow and waits for its end.
class DeviceLoginTest : public CredentialTest {
 protected:
  // Returns "" when the flow got its token, otherwise the error text. A flow that hangs gives
  // "<still running>", so the test fails on a comparison instead of blocking.
  std::string poll_error(DeviceCodeResponse device, std::shared_ptr<ManualInputChannel> manual = nullptr) {
    // The added slash checks that the origin is joined cleanly: the first test still expects the
    // path "/login/oauth/access_token".
    auto done = runner_.start(
        poll_device_flow(remotes_.github_web.base_url() + "/", std::move(device), manual, clock_.clock()));
    // These 10 s are real time, not time on the fake clock.
    if (done.wait_for(10s) != std::future_status::ready) return "<still running>";
    try {
      done.get();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  DeviceCodeResponse device(std::int64_t expires_in, std::optional<std::uint64_t> interval) {
    return DeviceCodeResponse{kDeviceCode, "ABCD-1234", "https://github.com/login/device", expires_in, interval};
  }
  void poll_reply(int status, const std::string& body) {
    remotes_.github_web.enqueue(FakeResponse::json(status, body));
  }

  // Declared before runner_ and so destroyed after it, because a flow on the runner may still
  // point to this clock.
  FakeClock clock_;
  testing::AsyncRunner runner_;
};

TEST_F(DeviceLoginTest, IntervalsSlowDownAndThePollBody) {
  // `waits` has one entry per reply, because the flow sleeps before each poll, the first included.
  struct Case {
    std::optional<std::uint64_t> interval;
    std::vector<std::string> replies;
    std::vector<seconds> waits;
  };
  // A missing interval means 5 s, 0 is raised to 1 s and 3 is taken as it is. In the last case the
  // access_token is blank and counts as none, so the pending error beside it keeps the poll going.
  const Case cases[] = {
      {std::nullopt, {R"({"error":"authorization_pending"})", R"({"access_token":"gho_1"})"}, {5s, 5s}},
      {0, {R"({"access_token":"gho_1"})"}, {1s}},
      // Two slow_downs raise 5 s to 15 s; an interval in the reply is ignored.
      {std::nullopt,
       {R"({"error":"slow_down","interval":99})", R"({"error":"slow_down"})", R"({"access_token":"gho_1"})"},
       {5s, 10s, 15s}},
      {3, {R"({"access_token":"   ","error":"authorization_pending"})", R"({"access_token":"gho_1"})"}, {3s, 3s}},
  };
  for (const Case& c : cases) {
    // Clock and server live through all cases, so the sleeps are cleared and the request count and
    // time are compared as differences.
    clock_.sleeps.clear();
    std::size_t before = remotes_.github_web.request_count();
    const auto started = clock_.time->instant();
    for (const auto& reply : c.replies) poll_reply(200, reply);
    EXPECT_EQ(poll_error(device(900, c.interval)), "");
    EXPECT_EQ(clock_.waits(), c.waits);
    // The waits passed on the fake clock alone.
    EXPECT_EQ(clock_.time->instant() - started, std::accumulate(c.waits.begin(), c.waits.end(), seconds(0)));
    // As many requests as replies: polling stops at the token.
    EXPECT_EQ(remotes_.github_web.request_count(), before + c.replies.size());
  }
  auto request = remotes_.github_web.requests().back();
  EXPECT_EQ(request.path, "/login/oauth/access_token");
  EXPECT_EQ(request.header("Accept"), "application/json");
  // Compared as one text, so the order of the fields and the escaping of the colons as %3A both
  // count.
  EXPECT_EQ(request.body, std::string("client_id=Iv1.3f9d2c61e4a07b5d&device_code=") + kDeviceCode +
                              "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
}

TEST_F(DeviceLoginTest, HugeIntervalsAndLifetimesSaturate) {
  // 2^63 seconds is cut to the cap; the slow_down on top of it overflows
  // nothing, and the elapsed cap reaches the (capped) lifetime instead of wrapping.
  poll_reply(200, R"({"error":"slow_down"})");
  poll_reply(200, R"({"error":"authorization_pending"})");
  // The interval is one above the largest signed 64-bit number, so a plain conversion to signed
  // seconds would turn it negative.
  EXPECT_EQ(poll_error(device(std::numeric_limits<std::int64_t>::max(), 9223372036854775808ull)),
            "GitHub device code expired before authorization completed");
  // A single wait: the lifetime is used up after the first reply, so the pending reply queued
  // second is not fetched.
  EXPECT_EQ(clock_.waits(), (std::vector<seconds>{kMaxDevicePollSeconds}));
  // The cap lies above a thousand million seconds, over 31 years, so it does not shorten a
  // realistic interval.
  EXPECT_GT(kMaxDevicePollSeconds, seconds(1'000'000'000));

  // The real timer takes the capped wait without firing at once.
  auto sleeping = runner_.start(DevicePollClock::system().sleep(kMaxDevicePollSeconds));
  // A timeout is the good result here: the sleep is still running. A deadline that overflowed into
  // the past would have ended it at once.
  EXPECT_EQ(sleeping.wait_for(200ms), std::future_status::timeout);
}

TEST_F(DeviceLoginTest, DeadlineIsTestedBeforeEachWait) {
  poll_reply(200, R"({"error":"authorization_pending"})");
  // Even with a lifetime of 0 s the flow waits 5 s and polls once. The expiry is noticed before a
  // second wait.
  EXPECT_EQ(poll_error(device(0, std::nullopt)), "GitHub device code expired before authorization completed");
  EXPECT_EQ(clock_.waits(), std::vector<seconds>{5s});
  EXPECT_EQ(remotes_.github_web.request_count(), 1u);
}

TEST_F(DeviceLoginTest, RefusalsEndPolling) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The server's description is preferred to its error code, and a device code echoed in it is
  // replaced. A blank token without an error gets its own message. Status 400 ends the poll even
  // though its body says pending, which would go on under status 200.
  const Case cases[] = {
      {200, R"({"error":"access_denied","error_description":"denied for )" + std::string(kDeviceCode) + R"("})",
       "denied for [redacted]"},
      {200, R"({"error":"expired_token"})", "expired_token"},
      {200, R"({"access_token":"  "})", "GitHub device flow returned no access token"},
      {400, R"({"error":"authorization_pending"})", "unexpected status 400"},
      {200, R"(["too short"])", "Failed to parse GitHub device token response"},
  };
  for (const Case& c : cases) {
    poll_reply(c.status, c.body);
    std::string error = poll_error(device(900, 1));
    // Searched for as a part, because some of the messages carry more text around it.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    testing::expect_no_secret(error, {kDeviceCode});
  }
}

TEST_F(DeviceLoginTest, PastedTextsRestartTheWaitOrCancel) {
  // The sleeps now never finish within the test, so what ends the flow must come from the channel.
  clock_.block = true;
  // An empty text and one of blanks both mean cancel; "some text" before them merely restarts the
  // wait.
  for (const char* last : {"", "   "}) {
    asio::io_context io;
    // A new channel for each round, since a cancelled flow leaves its channel closed.
    auto manual = make_manual_input_channel(io.get_executor());
    // Both texts are queued before the flow starts: the first ends one wait, the second is read in
    // the wait that follows.
    manual->try_send(asio::error_code{}, std::string("some text"));
    manual->try_send(asio::error_code{}, std::string(last));
    EXPECT_EQ(poll_error(device(900, 1), manual), "Manual input cancelled");
    // After the cancel a late paste is refused rather than queued for nobody.
    EXPECT_FALSE(manual->try_send(asio::error_code{}, std::string("late")));
  }
  // A closed channel cancels too.
  asio::io_context io;
  auto manual = make_manual_input_channel(io.get_executor());
  manual->close();
  EXPECT_EQ(poll_error(device(900, 1), manual), "Manual input cancelled");
  // A pasted text restarts the wait without polling, so no request was sent in any round.
  EXPECT_EQ(remotes_.github_web.request_count(), 0u);
}

TEST_F(DeviceLoginTest, SignInThroughRunOAuthLoginStoresTheCopilotProfile) {
  // The replies are queued in the order the flow asks: device code, a pending poll and the token
  // from github_web, then user and envelope from github_api, then the models.
  remotes_.github_web.enqueue(FakeResponse::json(200, device_reply(R"(,"expires_in":900,"interval":5)")));
  poll_reply(200, R"({"error":"authorization_pending"})");
  poll_reply(200, R"({"access_token":"gho_TOKEN","scope":"repo","refresh_token_expires_in":60})");
  remotes_.github_api.enqueue(FakeResponse::json(200, R"({"login": "octo"})"));
  remotes_.github_api.enqueue(FakeResponse::json(200, R"({"token": "cop_TOKEN", "expires_at": 1900000000})"));
  remotes_.copilot_api.enqueue(FakeResponse::json(200, R"({"data": [{"id": "m1"}]})"));

  std::vector<std::string> events;
  // The callbacks run with the flow on the runner, so the event list is guarded.
  std::mutex mutex;
  auto record = [&](std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  };
  OAuthCallbacks callbacks;
  callbacks.on_auth_url = [&](std::string url) { record("url " + url); };
  callbacks.on_device_code = [&](const OAuthDeviceCode& code) { record("code " + code.user_code); };
  callbacks.on_progress = [&](std::string line) { record(line); };
  std::int64_t before = core::time::Instant::now().unix_millis();
  // Goes in by the provider id, the path that also stores the profile, unlike
  // login_github_copilot, which takes an authority.
  auto done = runner_.start(run_oauth_login("github-copilot", std::move(callbacks), clock_.clock()));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // Rethrows a failure of the flow, so the checks below run only after a finished sign-in.
  done.get();

  // The order counts: the user gets the address and code first, and the runtime token is announced
  // only after the polling.
  EXPECT_EQ(events, (std::vector<std::string>{"url https://github.com/login/device", "code ABCD-1234",
                                              "Open https://github.com/login/device and enter code ABCD-1234",
                                              "Fetching Copilot account and runtime token\u2026"}));
  EXPECT_EQ(remotes_.github_web.requests().at(0).path, "/login/device/code");
  EXPECT_EQ(remotes_.github_web.requests().at(0).body, "client_id=Iv1.3f9d2c61e4a07b5d&scope=repo+workflow");
  EXPECT_EQ(clock_.waits(), (std::vector<seconds>{5s, 5s}));

  // Read back through load_auth, so the checks see what was stored.
  login::AuthStore store = login::load_auth();
  const auto& profiles = store.profiles["github-copilot"];
  ASSERT_EQ(profiles.size(), 1u) << auth_text();
  const auto& entry = std::get<login::OAuthEntry>(profiles[0].entry);
  EXPECT_EQ(entry.access, "gho_TOKEN");
  // The reply had no refresh token, which is stored as an empty text.
  EXPECT_EQ(entry.refresh, "");
  // The reply gives no lifetime for the access token, so 365 days are assumed: 31,536,000 s, or
  // 31,536,000,000 ms.
  EXPECT_GE(entry.expires, before + 31'536'000'000);
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.extras->items()) keys.push_back(key);
  // JSON objects iterate in key order, hence the alphabetical list. Keys are written even when the
  // server sent no value: github_token_type is there and null.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"copilot_api_base_url", "copilot_endpoints", "copilot_expires_at",
                                      "copilot_models", "copilot_token", "domain", "enterprise_list",
                                      "github_access_expires_at", "github_app_id", "github_refresh_expires_at",
                                      "github_scopes", "github_token_type", "login", "organization_list", "sku"}));
  EXPECT_EQ((*entry.extras)["github_access_expires_at"], entry.expires);
  EXPECT_EQ((*entry.extras)["github_scopes"], "repo");
  EXPECT_EQ((*entry.extras)["github_token_type"], nullptr);
  EXPECT_EQ((*entry.extras)["login"], "octo");
  EXPECT_EQ((*entry.extras)["copilot_models"], nlohmann::json::array({"m1"}));
  EXPECT_EQ((*entry.extras)["domain"], "github.com");
}

TEST_F(DeviceLoginTest, FailuresBeforeTheDeviceCodeCallNothing) {
  // `reply` is empty when the flow must fail before it sends a request.
  struct Case {
    std::string authority;
    std::optional<FakeResponse> reply;
    std::string error;
  };
  // One case for each early stage: the authority is refused, the server answers with an error, and
  // the device reply cannot be read because its interval is negative.
  const Case cases[] = {
      {" /// ", std::nullopt, "GitHub authority cannot be empty"},
      {"github.com", FakeResponse::json(500, "{}"), "unexpected status 500"},
      {"github.com", FakeResponse::json(200, device_reply(R"(,"interval":-1)")),
       "Failed to parse GitHub device flow response"},
  };
  for (const Case& c : cases) {
    // Queued only if it will be fetched; a leftover reply would be served to the next case.
    if (c.reply) remotes_.github_web.enqueue(*c.reply);
    bool called = false;
    OAuthCallbacks callbacks;
    // Nothing may be shown to the user before a valid device code exists, so a single call of
    // either callback fails the case.
    callbacks.on_auth_url = [&](std::string) { called = true; };
    callbacks.on_progress = [&](std::string) { called = true; };
    auto done = runner_.start(login_github_copilot(c.authority, std::move(callbacks), clock_.clock()));
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    try {
      done.get();
      ADD_FAILURE() << "signed in";
    } catch (const OAuthError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_FALSE(called);
  }
  // Checked after all cases: a failed sign-in leaves no auth file behind.
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

}  // namespace
}  // namespace tamsu::runtime::oauth

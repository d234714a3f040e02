/*
 * Signs a user in to GitHub Copilot with the OAuth device flow: it asks for a device code,
 * announces it through the callbacks, polls the token endpoint until the login is approved, and
 * exchanges the GitHub token for a Copilot session. HTTP work runs as jobs on the blocking pool
 * while the coroutines wait. Sleeps and time come from a DevicePollClock, so a caller can replace
 * both. An optional manual input channel runs against each sleep, and an error or blank text from
 * it ends the login.
 */
#include "tamsu/runtime/credentials/device_flow.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "credential_http.hpp"
#include "credential_text.hpp"
#include "pool_call.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/copilot_sign_in.hpp"

namespace tamsu::runtime::oauth {

namespace {

using std::chrono::seconds;
// Errors arrive as values instead of exceptions. This matters for the `||` in poll_device_flow,
// which waits for one success: a thrown channel error would leave it waiting for the timer.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kPollStep = "device token polling";
constexpr seconds kDefaultInterval{5};
constexpr seconds kSlowDownStep{5};

// The lower bound of 1 turns a zero or negative lifetime from the server into one second.
seconds clamp_seconds(std::int64_t value) {
  return seconds(std::clamp<std::int64_t>(value, 1, kMaxDevicePollSeconds.count()));
}

// The cap is applied while the value is still unsigned. Cast first, 2^64 - 1 would become -1 and
// end up as a 1 second interval instead of the maximum. A missing interval gives 5 seconds, and 0
// gives 1.
seconds poll_interval(std::optional<std::uint64_t> interval) {
  if (!interval) return kDefaultInterval;
  auto capped = std::min<std::uint64_t>(*interval, static_cast<std::uint64_t>(kMaxDevicePollSeconds.count()));
  return clamp_seconds(static_cast<std::int64_t>(capped));
}

// Closes the pasted-text channel however polling ends.
struct ChannelCloser {
  explicit ChannelCloser(std::shared_ptr<ManualInputChannel> c) : channel(std::move(c)) {}
  std::shared_ptr<ManualInputChannel> channel;
  ~ChannelCloser() {
    if (channel) channel->close();
  }
};

asio::awaitable<void> timer_sleep(std::chrono::steady_clock::duration duration) {
  // The timer saturates an expiry beyond its clock's range.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(kTuple);
  if (ec) throw asio::system_error(ec);
}

// Builds the request without sending it; poll_once and device_code_job pass the result to
// github_body.
core::http::HttpRequest github_form_post(std::string url,
                                         std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  auto request = detail::credential_request("POST", std::move(url));
  request.headers.add("Accept", "application/json");
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = detail::form_body(pairs);
  return request;
}

// Blocks, so it belongs on the pool. github_body throws on a status outside 2xx, so
// "authorization_pending" and "slow_down" reach the polling loop only as the `error` field of a
// 2xx reply.
AccessTokenResponse poll_once(const std::string& url, const std::string& device_code) {
  const std::string sensitive[] = {device_code};
  auto request = github_form_post(url, {{"client_id", kGithubCopilotClientId},
                                        {"device_code", device_code},
                                        {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  std::string body = detail::github_body(std::move(request), kPollStep, sensitive);
  return detail::parse_reply(body, "Failed to parse GitHub device token response", parse_access_token_response);
}

// A poll reply that ends polling with the server's error.
OAuthError poll_error(const AccessTokenResponse& reply, const std::string& device_code) {
  // Needs reply.error to be set, which poll_device_flow checks first. The error code doubles as
  // the message when the server sends no description.
  const std::string sensitive[] = {device_code};
  std::string_view message = reply.error_description ? *reply.error_description : *reply.error;
  return OAuthError(provider::ProviderError::stream_with_sensitive_values("github-copilot", kPollStep, message,
                                                                          *reply.error, sensitive));
}

// on_auth_url is called without a check, so the caller must set it; the other two callbacks may be
// left empty.
void announce_device_code(const OAuthCallbacks& callbacks, const DeviceCodeResponse& device) {
  callbacks.on_auth_url(device.verification_uri);
  if (callbacks.on_device_code) callbacks.on_device_code(OAuthDeviceCode{device.user_code, device.verification_uri});
  if (callbacks.on_progress) {
    callbacks.on_progress("Open " + device.verification_uri + " and enter code " + device.user_code);
  }
}

// The URL is built while server_url is still alive, because without_trailing_slashes returns a
// view. The job then owns its string and depends on nothing of the caller's.
auto device_code_job(std::string server_url) {
  return [url = std::string(detail::without_trailing_slashes(server_url)) + "/login/device/code"] {
    auto request = github_form_post(url, {{"client_id", kGithubCopilotClientId}, {"scope", "repo workflow"}});
    std::string body = detail::github_body(std::move(request), "device authorization", {});
    return detail::parse_reply(body, "Failed to parse GitHub device flow response", parse_device_code_response);
  };
}

}  // namespace

// The null clock makes poll_device_flow fall back to core::system_clock().
DevicePollClock DevicePollClock::system() { return DevicePollClock{nullptr, timer_sleep}; }

// A missing interval stays empty here, and poll_interval supplies the default later. Read errors
// leave as ReadError; device_code_job turns them into OAuthError through parse_reply.
DeviceCodeResponse parse_device_code_response(std::string_view body) {
  namespace json = core::json;
  using json::Value;
  Value v = json::parse(body);
  DeviceCodeResponse out;
  json::read_struct(
      v, "DeviceCodeResponse",
      {
          {"device_code", json::Required, [&](const Value& x) { out.device_code = json::read_string(x); }},
          {"user_code", json::Required, [&](const Value& x) { out.user_code = json::read_string(x); }},
          {"verification_uri", json::Required, [&](const Value& x) { out.verification_uri = json::read_string(x); }},
          {"expires_in", json::Required, [&](const Value& x) { out.expires_in = json::read_i64(x); }},
          {"interval", json::Optional, [&](const Value& x) { out.interval = json::read_optional(x, json::read_u64); }},
      },
      {.positional = true});
  return out;
}

asio::awaitable<DeviceCodeResponse> request_device_code(std::string server_url) {
  auto job = device_code_job(std::move(server_url));
  DeviceCodeResponse device = co_await detail::on_blocking_pool(std::move(job));
  co_return device;
}

asio::awaitable<AccessTokenResponse> poll_device_flow(std::string server_url, DeviceCodeResponse device,
                                                      std::shared_ptr<ManualInputChannel> manual_input,
                                                      DevicePollClock clock) {
  using namespace asio::experimental::awaitable_operators;
  // Created before the first step that can throw. login_github_copilot holds a closer for the same
  // channel, so close() can run twice.
  ChannelCloser closer(manual_input);
  const core::Clock& time = clock.clock ? *clock.clock : core::system_clock();
  const auto start = time.instant();
  const seconds deadline = clamp_seconds(device.expires_in);
  seconds interval = poll_interval(device.interval);
  const std::string url = std::string(detail::without_trailing_slashes(server_url)) + "/login/oauth/access_token";
  for (;;) {
    // Checked before each sleep, not after it. With a 900 second lifetime and a 5 second interval,
    // a round begun at 899 still sleeps and polls once more.
    if (time.instant() - start >= deadline)
      throw OAuthError("GitHub device code expired before authorization completed");
    if (manual_input) {
      auto sleeping = clock.sleep(interval);
      auto reading = manual_input->async_receive(kTuple);
      // The first to finish wins and the other is cancelled; index 1 means the channel answered
      // before the sleep ended.
      auto first = co_await (std::move(sleeping) || std::move(reading));
      if (first.index() == 1) {
        auto [ec, text] = std::get<1>(std::move(first));
        if (ec || core::text::is_blank(text)) throw OAuthError("Manual input cancelled");
        // A pasted text has no meaning here; the full interval starts again.
        continue;
      }
    } else {
      co_await clock.sleep(interval);
    }

    // The job borrows url and device from this coroutine's frame, so the frame has to outlive the
    // pool call.
    auto job = [&url, &device] { return poll_once(url, device.device_code); };
    AccessTokenResponse reply = co_await detail::on_blocking_pool(std::move(job));
    // A token counts before any error field does. A blank token is treated as missing, so the
    // reply is then judged by its error.
    if (reply.access_token && !core::text::is_blank(*reply.access_token)) co_return reply;
    if (!reply.error) throw OAuthError("GitHub device flow returned no access token");
    if (*reply.error == "slow_down") {
      // The longer interval stays for the rest of the login: 5 seconds becomes 10 after one
      // slow_down and 15 after two, up to the maximum.
      interval = std::min(interval + kSlowDownStep, kMaxDevicePollSeconds);
      continue;
    }
    if (*reply.error == "authorization_pending") continue;
    throw poll_error(reply, device.device_code);
  }
}

asio::awaitable<OAuthCredentials> login_github_copilot(std::string authority, OAuthCallbacks callbacks,
                                                       DevicePollClock clock) {
  // Covers failures before polling starts, such as a refused device code request.
  ChannelCloser closer(callbacks.manual_input);
  std::string normalized = normalize_authority(authority);
  std::string server_url = server_url_for_authority(normalized);
  DeviceCodeResponse device = co_await request_device_code(server_url);
  announce_device_code(callbacks, device);
  AccessTokenResponse reply =
      co_await poll_device_flow(server_url, std::move(device), callbacks.manual_input, std::move(clock));
  if (callbacks.on_progress) callbacks.on_progress("Fetching Copilot account and runtime token\u2026");
  auto exchange = [&normalized, &reply] {
    // Dereferencing the token is valid because poll_device_flow returns only replies with a token
    // that is not blank.
    return exchange_github_token_for_copilot_session(normalized, *reply.access_token);
  };
  CopilotRuntimeSession session = co_await detail::on_blocking_pool(std::move(exchange));
  // reply is moved from only now, after the exchange job that reads its token has finished.
  OAuthCredentials credentials =
      github_copilot_credentials(std::move(reply), session, normalized, std::string(), std::nullopt);
  co_return credentials;
}

}  // namespace tamsu::runtime::oauth

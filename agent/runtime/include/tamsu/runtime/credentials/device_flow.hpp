#pragma once
// The GitHub Copilot device sign-in: a device code from the GitHub authority,
// the user enters it in the browser while the token endpoint is polled, then
// the GitHub token is exchanged for a Copilot session (github_copilot.hpp).
// Every request gets 30 s to connect and 60 s in all and runs on the blocking
// pool; the poll interval and the code's lifetime saturate, so no server value
// overflows a timer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/core/clock.hpp"
#include "tamsu/runtime/credentials/callbacks.hpp"
#include "tamsu/runtime/credentials/records.hpp"

namespace tamsu::runtime::oauth {

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::int64_t expires_in = 0;            // seconds
  std::optional<std::uint64_t> interval;  // seconds; absent or null: none
  bool operator==(const DeviceCodeResponse&) const = default;
};

// An object, or an array of all five values; throws core::json::ReadError.
DeviceCodeResponse parse_device_code_response(std::string_view body);

// The poll's clock (the code's lifetime is measured on its instant()) and its
// wait between polls; tests give a fake clock and a sleep that moves it, so
// intervals pass without waiting.
struct DevicePollClock {
  std::shared_ptr<const core::Clock> clock;  // null: the system's
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
  // The system clock and a steady_timer on the awaiting coroutine's executor.
  static DevicePollClock system();
};

// Longest wait and code lifetime; larger server values are cut to it.
inline constexpr std::chrono::seconds kMaxDevicePollSeconds{std::chrono::steady_clock::duration::max().count() /
                                                            std::chrono::steady_clock::period::den};

// `server_url` is the authority's web origin. Throw OAuthError.
asio::awaitable<DeviceCodeResponse> request_device_code(std::string server_url);
// Polls until the user has approved (the reply with the access token), the
// code expires, the server refuses, or `manual_input` gets a blank text or is
// closed ("Manual input cancelled"); any other pasted text only restarts the
// wait. The channel is closed when polling ends.
asio::awaitable<AccessTokenResponse> poll_device_flow(std::string server_url, DeviceCodeResponse device,
                                                      std::shared_ptr<ManualInputChannel> manual_input,
                                                      DevicePollClock clock = DevicePollClock::system());
// The whole sign-in against `authority` (the public host or an enterprise
// server, as the user or the store gave it); the GitHub tokens, with the
// Copilot session in the extras. Writes nothing.
asio::awaitable<OAuthCredentials> login_github_copilot(std::string authority, OAuthCallbacks callbacks,
                                                       DevicePollClock clock = DevicePollClock::system());

}  // namespace tamsu::runtime::oauth

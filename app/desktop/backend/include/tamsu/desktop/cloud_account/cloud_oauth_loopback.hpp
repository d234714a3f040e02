#pragma once
// The cloud sign-in's loopback listener. The browser flow ends on a page this
// listener serves at "http://127.0.0.1:{port}/oauth/{id}"; the page posts its
// URL fragment (which browsers never send to a server) back to
// "/complete/{id}", and the interface, waiting through the second command,
// receives that text unread. Requests naming another host or coming from
// another origin are refused, so no other page can read or feed the sign-in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace tamsu::desktop::cloud_account {

class CloudOAuthLoopbackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kTimedOut = "OAuth sign-in timed out. Try again.";

// One per application: the waiting ends of the prepared sign-ins by request id.
class CloudOAuthLoopbackState {
 public:
  CloudOAuthLoopbackState();
  ~CloudOAuthLoopbackState();
  CloudOAuthLoopbackState(const CloudOAuthLoopbackState&) = delete;
  CloudOAuthLoopbackState& operator=(const CloudOAuthLoopbackState&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct LoopbackPrepared {
  std::string request_id;
  std::string redirect_url;
};
// {"requestId","redirectUrl"}
std::string to_json_text(const LoopbackPrepared& prepared);

struct LoopbackLimits {
  // The listener gives up on the sign-in after this long.
  std::chrono::milliseconds deadline{300000};
  // One connection's request must arrive within this.
  std::chrono::milliseconds read_limit{10000};
};

// Starts a listener on 127.0.0.1 and an ephemeral port, on the calling
// coroutine's executor, and returns where the browser must go. Each
// connection is served beside the others (a silent one, such as a browser's
// preconnect, never holds up the real request), at most 16 at once: a newer
// connection past that closes the oldest one.
asio::awaitable<LoopbackPrepared> cloud_oauth_loopback_prepare(CloudOAuthLoopbackState& state,
                                                               LoopbackLimits limits = {});

// Waits for what the page posted: `timeout_ms` clamped to 1 s .. 10 min,
// 3 min without one. Each request id is waited for once.
asio::awaitable<std::string> cloud_oauth_loopback_wait(CloudOAuthLoopbackState& state, std::string request_id,
                                                       std::optional<std::uint64_t> timeout_ms);
std::chrono::milliseconds loopback_wait_duration(std::optional<std::uint64_t> timeout_ms);
// The same for an exact duration.
asio::awaitable<std::string> cloud_oauth_loopback_wait_for(CloudOAuthLoopbackState& state, std::string request_id,
                                                           std::chrono::milliseconds duration);

// The page served to the browser for one request id.
std::string completion_page_html(std::string_view request_id);

}  // namespace tamsu::desktop::cloud_account

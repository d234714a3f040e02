#pragma once
// The loopback listener that receives a browser sign-in's redirect. It binds
// 127.0.0.1 only, answers every request with a short HTML page, and hands the
// first GET of its path (a code and state, or the provider's error) to the
// flow through a one-shot channel. Any other request (another path, another
// method, an empty, silent or overlong one) gets its error page and the
// listener keeps waiting. Sending on the shutdown end, or dropping it,
// stops the listener.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "tamsu/runtime/credentials/blocks.hpp"

namespace tamsu::runtime::oauth {

// The listener's outcome: the redirect's code and state, or the error text.
struct CallbackOutcome {
  std::optional<CallbackParams> params;
  std::string error;  // set when params is empty
};

using CallbackResultChannel = asio::experimental::concurrent_channel<void(asio::error_code, CallbackOutcome)>;
using CallbackShutdownChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// The sending end of the stop signal; dropping it stops the listener too.
class CallbackShutdown {
 public:
  explicit CallbackShutdown(std::shared_ptr<CallbackShutdownChannel> channel) : channel_(std::move(channel)) {}
  CallbackShutdown(CallbackShutdown&&) noexcept = default;
  CallbackShutdown& operator=(CallbackShutdown&& other) noexcept;
  CallbackShutdown(const CallbackShutdown&) = delete;
  CallbackShutdown& operator=(const CallbackShutdown&) = delete;
  ~CallbackShutdown();
  void send();

 private:
  std::shared_ptr<CallbackShutdownChannel> channel_;
};

struct CallbackServer {
  // Yields one CallbackOutcome; a receive fails with channel_closed when the
  // listener stopped without one.
  std::shared_ptr<CallbackResultChannel> result;
  std::optional<CallbackShutdown> shutdown;
  std::uint16_t port = 0;  // the bound port (the one asked for, unless that was 0)
};

// Longest request line read, and how long one connection may take to send it.
inline constexpr std::size_t kCallbackMaxRequestLine = 8192;
inline constexpr int kCallbackReadTimeoutSeconds = 10;

// Binds 127.0.0.1:`port` and starts the listener on the calling coroutine's
// executor. Throws OAuthError("Failed to bind callback server on port {port}").
asio::awaitable<CallbackServer> start_callback_server(std::string path, std::uint16_t port);

}  // namespace tamsu::runtime::oauth

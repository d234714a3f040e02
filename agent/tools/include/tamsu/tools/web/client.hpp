#pragma once
// What the web tools share: an HTTP client with a browser-like user agent, a
// limit on the whole request (connecting until the body is read) and a
// redirect limit; the parsing of an address the model gave; and the sending
// and reading of a request while the call's cancellation token is watched.
//
// Redirects are followed here, hop by hop, so the public-address guard
// (web/public.hpp) can judge every target and steer every connection. A
// cancellation or time-out ends the wait at once; the abandoned transfer is
// stopped and dropped in the background.
//
// Every failure is a core::TamsuError of the Tool kind carrying one sentence.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/http/headers.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::tools::web {

// Sent as the User-Agent of every request of both clients.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 Safari/537.36";

// The most body bytes a caller keeps of one response; the rest is not read.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

namespace detail {
struct ClientState;
struct ResponseState;
}  // namespace detail

class WebClient {
 public:
  explicit WebClient(std::shared_ptr<const detail::ClientState> state) : state_(std::move(state)) {}

  std::chrono::milliseconds timeout() const;
  std::size_t redirect_limit() const;
  // Made by public_::client.
  bool guarded() const;

  const std::shared_ptr<const detail::ClientState>& state() const { return state_; }

 private:
  std::shared_ptr<const detail::ClientState> state_;
};

struct WebRequest {
  std::string method = "GET";
  Url url;
};

// A response whose head has arrived; the body is read by read_text_with_cancel.
class WebResponse {
 public:
  // Empty (asynchronous completions need a default value); not to be read.
  WebResponse();
  WebResponse(WebResponse&&) noexcept;
  WebResponse& operator=(WebResponse&&) noexcept;
  ~WebResponse();

  int status() const;
  const core::http::HttpHeaders& headers() const;
  // The URL that answered, after followed redirects, in normalised form.
  const std::string& final_url() const;

  explicit WebResponse(std::unique_ptr<detail::ResponseState> state);
  detail::ResponseState& state() { return *state_; }

 private:
  std::unique_ptr<detail::ResponseState> state_;
};

// The general client: proxies from the standard variables, at most
// `redirect_limit` redirects followed. "Failed to create {label} client: {error}".
WebClient create_web_client(std::string_view label, std::chrono::milliseconds timeout, std::size_t redirect_limit);

// Trims, parses as an absolute URL and accepts only http and https:
// "Invalid URL: {error}", "{label} only supports http/https URLs, got {scheme}".
Url parse_http_url(std::string_view label, std::string_view input);

// Sends the request and waits for the response head. Cancellation gives
// `cancel_sentence` alone; a client failure (connection, guard refusal,
// redirects, time-out) "{failure_context}: {error}". Any status is a response.
asio::awaitable<WebResponse> send_with_cancel(const WebClient& client, WebRequest request,
                                              core::CancellationToken cancel, std::string_view cancel_sentence,
                                              std::string_view failure_context);

// Reads the body (at most `max_bytes` of it; the rest is dropped) and decodes
// it by the charset of the Content-Type, else as UTF-8, invalid sequences
// replaced. Errors as for send_with_cancel; the whole-request limit applies.
asio::awaitable<std::string> read_text_with_cancel(WebResponse response, core::CancellationToken cancel,
                                                   std::string_view cancel_sentence, std::string_view failure_context,
                                                   std::size_t max_bytes = kMaxBodyBytes);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_with_reason(int status);
// The standard reason phrase of a status code.
std::optional<std::string_view> canonical_reason(int status);

// The Content-Type text, or "" when missing or holding anything but tab and
// visible ASCII.
std::string content_type_text(const core::http::HttpHeaders& headers);

// The charset parameter of the Content-Type, lower-cased, unquoted.
std::optional<std::string> charset_of(const core::http::HttpHeaders& headers);

// Bytes decoded with the named character set (unknown names: UTF-8), invalid
// sequences replaced by U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace tamsu::tools::web

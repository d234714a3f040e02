#pragma once
// The one HTTP client every networked part of the agent uses.
//
// libcurl carries https, proxied requests and those with pinned addresses or
// address checks; it is loaded, with its TLS stack, at the first such request.
// A plain http:// request that goes straight to its host (a local model
// server) travels over the client's own HTTP/1.1 connection instead, with the
// same request bytes, framing, time-outs, cancellation and redirect rules.
//
// `HttpClient::send` blocks until the response head has arrived, then hands
// back an `HttpResponse` whose body is pulled piece by piece as the network
// delivers it. Every wait observes the request's cancellation token and ends
// within a few milliseconds of cancel(). The proxy variables (http_proxy,
// https_proxy, no_proxy, ...) and the system's certificate store apply
// (or the client's own CA file).
// A client is safe to share between threads; it keeps finished connections
// for reuse by later requests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/http/error.hpp"
#include "tamsu/core/http/headers.hpp"

struct sockaddr;

namespace tamsu::core::http {

enum class RedirectPolicy {
  // Follow redirects whose target has the same scheme, host and port, so
  // credentials in custom headers never travel to another host; a redirect
  // elsewhere fails with HttpErrorKind::Redirect.
  SameOrigin,
  // Hand any 3xx response back to the caller as it is.
  None,
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order; repeats are sent as repeats. No Content-Type is added
  // for a body the caller did not label.
  HttpHeaders headers;
  std::string body;
  // A body shared with the caller, sent in place of `body` without a copy (a
  // retry sends the same bytes again); `body` is ignored while it is set.
  std::shared_ptr<const std::string> shared_body;
  // Override the client's time-outs for this request when set.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  // The whole exchange, redirects and body included, from send(); none: no limit.
  // A request still running then fails with HttpErrorKind::Timeout.
  std::optional<std::chrono::milliseconds> total_timeout;
  RedirectPolicy redirects = RedirectPolicy::SameOrigin;
  int max_redirects = 10;
  // For callers that vet the addresses they reach: connect to these addresses
  // instead of looking the host up (curl's "host:port:addr[,addr...]" entries),
  std::vector<std::string> resolve;
  // go straight to the host whatever the proxy variables say,
  bool no_proxy = false;
  // and refuse every connection whose address this answers false for.
  std::function<bool(const sockaddr* address, unsigned length)> allow_connect;
};

struct HttpClientOptions {
  // Longest wait for a connection (TCP and TLS); zero means curl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Longest wait for the next piece of a response (head or body); zero means
  // no limit. The client has no overall time-out (a body may stream for as
  // long as data keeps arriving); a request can set its own total_timeout.
  std::chrono::milliseconds read_timeout{0};
  // A PEM file of certificate authorities trusted in place of the system's
  // store, for tests against a local TLS server. Set only by code, never from
  // the environment; verification itself is never turned off.
  std::optional<std::filesystem::path> ca_file{};
  // Send plain http:// requests through libcurl too, as https ones go (to
  // compare the two connections in tests and measurements).
  bool plain_http_through_curl = false;
};

namespace detail {
struct ClientShared;
class Transfer;
}  // namespace detail

// One piece of a response body. `data` stays valid until the next read.
struct BodyChunk {
  enum class Status { Data, End, Error };
  Status status = Status::End;
  std::string_view data;
  std::optional<HttpError> error;  // set when status is Error

  bool is_data() const { return status == Status::Data; }
  bool is_end() const { return status == Status::End; }
  bool is_error() const { return status == Status::Error; }
};

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();  // drops an unfinished transfer and its connection

  int status() const;
  // The reason phrase of the status line as received (empty for HTTP/2).
  const std::string& reason() const;
  const HttpHeaders& headers() const;
  // The URL that answered, after followed redirects.
  const std::string& url() const;
  // The declared Content-Length, when there is a valid one.
  std::optional<std::uint64_t> content_length() const;

  // Waits for the next piece of the body, the end, a failure, the request's
  // cancellation (an error of kind Cancelled) or `deadline` (kind Timeout).
  BodyChunk read(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Delivers every piece to `on_data` as it arrives until the end, a failure
  // or `on_data` returning false. Returns the failure, if any.
  std::optional<HttpError> read_body(const std::function<bool(std::string_view)>& on_data);

  // Body bytes this response copied into its own buffer (for measurements).
  std::uint64_t bytes_copied() const;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

// Either a response whose head has arrived, or why there is none.
class SendResult {
 public:
  SendResult(HttpResponse response) : response_(std::move(response)) {}
  SendResult(HttpError error) : error_(std::move(error)) {}

  bool ok() const { return response_.has_value(); }
  explicit operator bool() const { return ok(); }
  HttpResponse& response() { return *response_; }
  HttpResponse take_response() { return std::move(*response_); }
  const HttpError& error() const { return *error_; }

 private:
  std::optional<HttpResponse> response_;
  std::optional<HttpError> error_;
};

class HttpClient {
 public:
  // libcurl is set up at the first request that needs it; a failure to set
  // it up is that request's error (kind Other).
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;

  const HttpClientOptions& options() const;

  // Sends the request and waits for the response head (following redirects by
  // the request's policy). Any status is a response; only a failure to get
  // one is an error. The token also governs the reads of the response body.
  SendResult send(HttpRequest request, const CancellationToken& cancel) const;

 private:
  std::shared_ptr<detail::ClientShared> shared_;
};

// The origin ("scheme://host:port", lower case, port always written) of an
// absolute http or https URL; nothing for other URLs.
std::optional<std::string> url_origin(std::string_view url);

}  // namespace tamsu::core::http

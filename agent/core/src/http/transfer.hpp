#pragma once
// One hop of an HTTP exchange (HttpClient::send follows redirects hop by hop),
// whichever connection carries it: libcurl's, or the client's own plain-http
// connection for an http:// URL that no proxy, pinned address or address
// check applies to. The first needs libcurl and its TLS stack loaded; the
// second only a socket.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/plain_socket.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/core/http/url.hpp"

namespace tamsu::core::http::detail {

using Clock = std::chrono::steady_clock;

class Transfer {
 public:
  virtual ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for its final head (interim 1xx heads skipped).
  virtual std::optional<HttpError> open() = 0;
  // The next piece of the body, as HttpResponse::read describes.
  virtual BodyChunk read(std::optional<Clock::time_point> deadline) = 0;
  // Reads a redirect's body to its end and drops it, so its connection can
  // carry the next hop.
  virtual std::optional<HttpError> skip_body() = 0;

  HttpRequest& request() { return request_; }

  int status_ = 0;
  std::string reason_;
  HttpHeaders headers_;
  std::string url_;
  std::uint64_t bytes_copied_ = 0;

 protected:
  Transfer(const HttpClientOptions& options, CancellationToken token, HttpRequest request,
           std::optional<Clock::time_point> total_deadline)
      : token_(std::move(token)),
        request_(std::move(request)),
        connect_timeout_(request_.connect_timeout.value_or(options.connect_timeout)),
        read_timeout_(request_.read_timeout.value_or(options.read_timeout)),
        total_deadline_(total_deadline) {}

  HttpError read_timeout_error() const {
    return HttpError(HttpErrorKind::Timeout,
                     "no data received within " + std::to_string(read_timeout_.count()) + " ms");
  }
  HttpError total_timeout_error() const {
    return HttpError(HttpErrorKind::Timeout,
                     "request did not finish within " + std::to_string(request_.total_timeout->count()) + " ms");
  }

  CancellationToken token_;
  HttpRequest request_;
  std::chrono::milliseconds connect_timeout_{0};
  std::chrono::milliseconds read_timeout_{0};
  std::optional<Clock::time_point> total_deadline_;
};

// Kept-alive plain-http connections of one client, by "host:port".
class PlainPool {
 public:
  plain::Socket take(const std::string& origin);
  void give_back(std::string origin, plain::Socket socket);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, plain::Socket>> idle_;
};

// The client's own connection carries `request` to `url`, one that
// goes_plainly allowed.
std::unique_ptr<Transfer> make_plain_transfer(std::shared_ptr<PlainPool> pool, const HttpClientOptions& options,
                                              CancellationToken token, HttpRequest request, UrlHandle url,
                                              std::optional<Clock::time_point> total_deadline);

// Whether the client's own connection may carry a request to `url`: plain
// http, no pinned addresses or address check, and no proxy that libcurl would
// use (only a proxy variable that certainly leaves the host out counts).
bool goes_plainly(const HttpRequest& request, const UrlHandle& url);

}  // namespace tamsu::core::http::detail

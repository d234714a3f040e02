/*
 * Sends one HTTP request as a job on the blocking pool, while the calling coroutine waits, and
 * returns either the status and body or an error text. web_get hands back a status such as 404 as
 * an ordinary answer; web_page_text, built on it, turns both the error text and a status of 400 or
 * more into an AuthError.
 */
#include "web_get.hpp"

#include "tamsu/core/http/status.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/tools/text.hpp"

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/web/ip.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::desktop::auth::detail {

bool is_loopback_host(std::string_view host) {
  // Tested before parsing, as the name is no IP address. Other names give false; they are not
  // resolved.
  if (core::text::ascii_iequals(host, "localhost")) return true;
  auto ip = tools::web::IpAddress::parse(host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  return *ip == *tools::web::IpAddress::parse("::1");
}

namespace {

// The client of the local servers' requests that bring none: their transfer
// handles (and, for a server that keeps connections open, the connections)
// serve the next request instead of being set up for each one.
// Never destroyed, as a pool job may still use it while the process exits.
const std::shared_ptr<core::http::HttpClient>& loopback_client() {
  static const auto* client = new std::shared_ptr<core::http::HttpClient>(std::make_shared<core::http::HttpClient>());
  return *client;
}

}  // namespace

asio::awaitable<std::variant<WebAnswer, std::string>> web_get(WebGet request) {
  // The job owns the request, so the pool thread needs nothing from the coroutine's frame.
  auto job = [request = std::move(request)]() -> std::variant<WebAnswer, std::string> {
    core::http::HttpRequest http;
    http.method = request.method;
    http.url = request.url;
    http.total_timeout = request.limit;
    auto parsed = tools::web::Url::parse_whatwg(request.url);
    auto host = parsed ? parsed->hostname() : std::nullopt;
    const bool loopback_host = host && is_loopback_host(*host);
    // Either sign is enough to skip the proxy, but the shared client below goes by the host alone:
    // a caller's loopback flag on another host does not select it.
    http.no_proxy = request.loopback || loopback_host;
    auto client = request.client  ? request.client
                  : loopback_host ? loopback_client()
                                  : std::make_shared<core::http::HttpClient>();
    for (const auto& [name, value] : request.headers) http.headers.add(name, value);
    if (!request.body.empty()) {
      http.headers.add("Content-Type", "application/json");
      http.body = request.body;
    }
    // Never cancelled, so the time limit is what ends a stalled exchange.
    core::CancellationToken never;
    auto sent = client->send(std::move(http), never);
    if (!sent) return sent.error().message();
    auto& response = sent.response();
    WebAnswer answer{response.status(), {}};
    bool too_long = false;
    auto failure = response.read_body([&](std::string_view piece) {
      // Checked before appending, so the body never outgrows the bound. With a bound of 10 and 8
      // bytes held, a piece of 2 fits and a piece of 3 stops the read.
      if (answer.body.size() + piece.size() > request.max_body) {
        too_long = true;
        return false;
      }
      answer.body.append(piece);
      return true;
    });
    // Looked at before failure, so that a read stopped by the bound is reported by its size,
    // whatever read_body returns for it.
    if (too_long) return std::string("the response is larger than ") + std::to_string(request.max_body) + " bytes";
    if (failure) return failure->message();
    return answer;
  };
  co_return co_await tools::run_blocking(std::move(job));
}

asio::awaitable<std::string> web_page_text(WebGet request, std::string fetch_failed, std::string status_failed) {
  auto answer = co_await web_get(std::move(request));
  if (auto* error = std::get_if<std::string>(&answer)) throw AuthError(fetch_failed + *error);
  auto& got = std::get<WebAnswer>(answer);
  if (got.status >= 400) throw AuthError(status_failed + core::http::status_with_reason(got.status));
  co_return tools::utf8_lossy(got.body);
}

}  // namespace tamsu::desktop::auth::detail

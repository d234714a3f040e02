#pragma once
// One GET of a local server or a vendor's web page, on the blocking pool:
// a bounded body and a limit for the whole exchange. Loopback requests skip
// the proxy variables the desktop copied from the system.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/http/client.hpp"

namespace tamsu::desktop::auth::detail {

struct WebGet {
  std::string url;
  std::chrono::milliseconds limit{4000};
  std::size_t max_body = 4u << 20;
  bool loopback = true;
  std::string method = "GET";
  std::string body;  // sent as JSON when not empty
  std::vector<std::pair<std::string, std::string>> headers;
  // Shared by the requests of one command; none: a client of its own.
  std::shared_ptr<core::http::HttpClient> client;
};

struct WebAnswer {
  int status = 0;
  std::string body;
};

// "localhost" in any case, an IPv4 address in 127.0.0.0/8 or ::1 (no brackets).
bool is_loopback_host(std::string_view host);

// The answer, or the client's error text (a body over the bound is one).
asio::awaitable<std::variant<WebAnswer, std::string>> web_get(WebGet request);

// A vendor's page as text (invalid UTF-8 replaced). AuthError: `fetch_failed`
// then the client's error, or `status_failed` then a status of 400 or more.
asio::awaitable<std::string> web_page_text(WebGet request, std::string fetch_failed, std::string status_failed);

}  // namespace tamsu::desktop::auth::detail

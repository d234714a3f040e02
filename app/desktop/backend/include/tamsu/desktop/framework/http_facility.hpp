#pragma once
// The interface's HTTP facility ("plugin:http|fetch", "fetch_send",
// "fetch_read_body", "fetch_cancel", "fetch_cancel_body"): the back end sends
// the page's requests with its own client, so the system proxy and its
// certificate handling apply. Every address, the first and each redirect's,
// must match the configured scope before anything is sent to it. A request
// is opened, sent (its head comes back), and its body read piece by piece;
// a page may ask for all of it in one call (opened under a key of its own,
// by which it can cancel before the answer names the id), which answers the
// head with the body's first piece. Cancelling ends the exchange within
// milliseconds. Header values are never written to a log.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/desktop/app_config/app_config.hpp"

namespace tamsu::desktop::framework {

class HttpFacility {
 public:
  HttpFacility(const app_config::Config& config, core::http::HttpClientOptions options = {});
  ~HttpFacility();

  // The request's id, or the error text: {method, url, headers: [[name, value]...], body: Base64 or null,
  // key: an optional text naming the request for `cancel_key`}.
  std::variant<std::uint32_t, std::string> open(const nlohmann::json& args);
  // Blocking: sends the request, following redirects inside the scope, and
  // answers {status, statusText, url, headers, rid} or the error text.
  std::variant<nlohmann::json, std::string> send(std::uint32_t rid);
  // Blocking: the next piece of the body {data: Base64, done}, up to 256 KiB
  // or the body's end (the page reads bodies whole, so a piece is no shorter).
  std::variant<nlohmann::json, std::string> read_body(std::uint32_t rid);
  // Blocking: `send`'s head with the first piece as "body" ({data, done}, or
  // {error} when reading it failed).
  std::variant<nlohmann::json, std::string> send_with_body(std::uint32_t rid);
  // Ends the request or its body; unknown ids and keys are ignored.
  void cancel(std::uint32_t rid);
  void cancel_key(const std::string& key);

  std::size_t open_requests() const;

 private:
  struct Exchange;
  std::shared_ptr<Exchange> find(std::uint32_t rid) const;
  void forget(std::uint32_t rid);

  const app_config::Config& config_;
  core::http::HttpClient client_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Exchange>> exchanges_;
  std::map<std::string, std::uint32_t, std::less<>> keys_;
  std::uint32_t next_ = 1;
};

}  // namespace tamsu::desktop::framework

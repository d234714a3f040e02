/*
 * Carries out HTTP requests for the page in separate steps, each naming the request by a number.
 * open validates the arguments and registers an Exchange, send performs it and follows redirects
 * itself, and read_body hands out the body in Base64 pieces until the end. mutex_ guards the
 * tables of numbers and keys, while a mutex in each Exchange keeps sends and reads of one request
 * apart. A request leaves the tables when its body ends, when it fails or when it is cancelled.
 */
#include "tamsu/desktop/framework/http_facility.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "tamsu/core/http/headers.hpp"
#include "tamsu/core/http/url.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::framework {

namespace {

using nlohmann::json;

// Counts redirects that are followed: the tenth still is, the eleventh ends the request with an
// error.
constexpr int kMaxRedirects = 10;
// Requests that were opened but not yet sent, or not read to the end, count towards this limit.
constexpr std::size_t kMaxOpen = 256;
// A piece is filled until it reaches this size, so its last chunk can carry it over. With 262,000
// bytes gathered, a chunk of 16,000 still goes in and gives 278,000.
constexpr std::size_t kPieceBytes = 256 * 1024;
constexpr std::size_t kMaxKeyBytes = 64;

// Rewrites the standard alphabet into the URL form and drops the padding, so "+/8=" is decoded as
// "-_8". Both forms are accepted.
std::optional<std::string> decode_base64(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return core::text::decode_base64url(text);
}

// Going through unsigned char matters because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Held by shared pointer, so a send or read in progress keeps it alive after forget has removed it
// from the tables. cancel is used without taking mutex, since the call to be stopped is the one
// holding it. An empty key means none was given.
struct HttpFacility::Exchange {
  core::http::HttpRequest request;
  core::CancellationToken cancel;
  std::mutex mutex;  // one send or read at a time
  std::optional<core::http::HttpResponse> response;
  std::string key;
};

HttpFacility::HttpFacility(const app_config::Config& config, core::http::HttpClientOptions options)
    : config_(config), client_(std::move(options)) {}

HttpFacility::~HttpFacility() {
  std::lock_guard lock(mutex_);
  for (auto& [rid, exchange] : exchanges_) exchange->cancel.cancel();
}

// Returns the request's number, or an error text; nothing goes over the network yet. The address
// is checked against the configured scope before the other arguments are looked at.
std::variant<std::uint32_t, std::string> HttpFacility::open(const json& args) {
  if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) return std::string("fetch needs a url");
  core::http::HttpRequest request;
  request.url = args["url"].get<std::string>();
  if (auto refused = app_config::check_http_scope(config_, request.url)) return *refused;
  request.method = args.value("method", std::string("GET"));
  // A space or line break in the method would alter the request line, so it is refused here.
  if (request.method.empty() || request.method.find_first_of(" \r\n") != std::string::npos)
    return std::string("fetch has an invalid method");
  if (args.contains("headers") && args["headers"].is_array()) {
    for (const auto& pair : args["headers"]) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::string("fetch headers must be name and value pairs");
      const auto name = pair[0].get<std::string>();
      const auto value = pair[1].get<std::string>();
      if (!core::http::is_valid_header_name(name) || !core::http::is_valid_header_value(value))
        return std::string("fetch has an invalid header");
      request.headers.add(name, value);
    }
  }
  if (args.contains("body") && args["body"].is_string()) {
    auto body = decode_base64(args["body"].get<std::string>());
    if (!body) return std::string("fetch body is not Base64");
    request.body = std::move(*body);
  }
  // The client must not follow redirects itself, because send has to check the scope of each new
  // address.
  request.redirects = core::http::RedirectPolicy::None;
  request.connect_timeout = std::chrono::seconds(30);
  auto exchange = std::make_shared<Exchange>();
  exchange->request = std::move(request);
  if (args.contains("key")) {
    if (!args["key"].is_string() || args["key"].get_ref<const std::string&>().empty() ||
        args["key"].get_ref<const std::string&>().size() > kMaxKeyBytes)
      return std::string("fetch has an invalid key");
    exchange->key = args["key"].get<std::string>();
  }
  // The limit, the key check and both insertions share one lock, so two simultaneous calls cannot
  // take the same key or both fill the last place.
  std::lock_guard lock(mutex_);
  if (exchanges_.size() >= kMaxOpen) return std::string("Too many open requests");
  if (!exchange->key.empty() && keys_.contains(exchange->key)) return std::string("fetch key is already in use");
  const std::uint32_t rid = next_++;
  if (!exchange->key.empty()) keys_[exchange->key] = rid;
  exchanges_[rid] = std::move(exchange);
  return rid;
}

std::shared_ptr<HttpFacility::Exchange> HttpFacility::find(std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = exchanges_.find(rid);
  return it == exchanges_.end() ? nullptr : it->second;
}

// Removes the number and its key together, which frees the key for a new request. A second call
// for the same number does nothing.
void HttpFacility::forget(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto it = exchanges_.find(rid);
  if (it == exchanges_.end()) return;
  if (!it->second->key.empty()) keys_.erase(it->second->key);
  exchanges_.erase(it);
}

std::size_t HttpFacility::open_requests() const {
  std::lock_guard lock(mutex_);
  return exchanges_.size();
}

// Blocks until the response head is there. A request can be sent once; the stored response is what
// marks it as sent.
std::variant<json, std::string> HttpFacility::send(std::uint32_t rid) {
  auto exchange = find(rid);
  if (!exchange) return std::string("The request is not open");
  std::lock_guard lock(exchange->mutex);
  if (exchange->response) return std::string("The request was already sent");
  // Redirects change this copy and leave the stored request as it was opened.
  core::http::HttpRequest request = exchange->request;
  for (int hop = 0;; ++hop) {
    auto result = client_.send(request, exchange->cancel);
    if (!result) {
      forget(rid);
      return exchange->cancel.is_cancelled() ? std::string("The request was cancelled")
                                             : std::string("error sending request: ") + result.error().message();
    }
    auto response = result.take_response();
    const int status = response.status();
    const auto location = response.headers().get("location");
    // A 304 is an answer about a cached copy and not a redirect. A redirect status without a
    // location is passed to the page as an ordinary response.
    if (status >= 300 && status < 400 && status != 304 && location) {
      if (hop >= kMaxRedirects) {
        forget(rid);
        return std::string("too many redirects");
      }
      auto next = core::http::UrlHandle::parse(request.url);
      // The location may be relative, such as "/next", and is resolved against the address of the
      // current hop.
      if (!next || !next->resolve(*location)) {
        forget(rid);
        return std::string("the redirect's address is invalid");
      }
      const std::string target = next->get(core::http::UrlPart::Url).value_or("");
      // Each hop is checked again; otherwise an allowed address could lead to one outside the
      // scope.
      if (auto refused = app_config::check_http_scope(config_, target)) {
        forget(rid);
        return *refused;
      }
      // As fetch does: 303, and 301/302 after a POST, continue as GET without
      // a body; credentials stay with the origin that was asked for them.
      if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.clear();
        request.headers.remove("content-type");
        request.headers.remove("content-length");
      }
      // The comparison is with the previous hop. Once removed, these headers stay away, even if a
      // later redirect returns to the first origin.
      if (core::http::url_origin(target) != core::http::url_origin(request.url)) {
        request.headers.remove("authorization");
        request.headers.remove("cookie");
        request.headers.remove("proxy-authorization");
      }
      request.url = target;
      continue;
    }
    json headers = json::array();
    for (const auto& [name, value] : response.headers()) headers.push_back({lower(name), value});
    // Header values and the reason phrase may hold bytes that are not UTF-8, on which a normal
    // dump throws. Dumping with replacement and parsing again leaves text that can be serialised
    // later.
    const auto replace = json::error_handler_t::replace;
    json head = {{"status", status},
                 {"statusText", json::parse(json(response.reason()).dump(-1, ' ', false, replace))},
                 {"url", response.url().empty() ? request.url : response.url()},
                 {"headers", json::parse(headers.dump(-1, ' ', false, replace))},
                 {"rid", rid}};
    exchange->response.emplace(std::move(response));
    return head;
  }
}

// Collects chunks until the piece is large enough or the body ends. With the last piece the
// request is forgotten, so a further read answers that it is not open. An empty body gives empty
// data with done set.
std::variant<json, std::string> HttpFacility::read_body(std::uint32_t rid) {
  auto exchange = find(rid);
  if (!exchange) return std::string("The request is not open");
  std::lock_guard lock(exchange->mutex);
  if (!exchange->response) return std::string("The request was not sent");
  std::string piece;
  bool done = false;
  while (piece.size() < kPieceBytes) {
    auto chunk = exchange->response->read();
    if (chunk.is_error()) {
      forget(rid);
      return exchange->cancel.is_cancelled()
                 ? std::string("The request was cancelled")
                 : std::string("error reading the response body: ") + chunk.error->message();
    }
    if (chunk.is_end()) {
      done = true;
      break;
    }
    piece.append(chunk.data);
  }
  if (done) forget(rid);
  return json{{"data", core::text::encode_base64(piece)}, {"done", done}};
}

// A failure while reading the body is placed inside the head, so the page still gets the status
// and headers. A failed send is returned as the error itself.
std::variant<json, std::string> HttpFacility::send_with_body(std::uint32_t rid) {
  auto sent = send(rid);
  auto* head = std::get_if<json>(&sent);
  if (head == nullptr) return sent;
  auto piece = read_body(rid);
  if (auto* error = std::get_if<std::string>(&piece))
    (*head)["body"] = {{"error", *error}};
  else
    (*head)["body"] = std::move(std::get<json>(piece));
  return sent;
}

void HttpFacility::cancel(std::uint32_t rid) {
  // The signal comes before the removal, because afterwards the number no longer leads to the
  // exchange. An unknown number is ignored.
  if (auto exchange = find(rid)) exchange->cancel.cancel();
  forget(rid);
}

void HttpFacility::cancel_key(const std::string& key) {
  std::optional<std::uint32_t> rid;
  {
    // The lock is released before cancel runs, since cancel takes mutex_ itself through find and
    // forget.
    std::lock_guard lock(mutex_);
    if (auto it = keys_.find(key); it != keys_.end()) rid = it->second;
  }
  if (rid) cancel(*rid);
}

}  // namespace tamsu::desktop::framework

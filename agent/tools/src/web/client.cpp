/*
 * Sends the web tools' HTTP requests, follows redirects and decodes bodies to UTF-8 text.
 * send_with_cancel races detail::send_blocking against the caller's token and a deadline, and the
 * WebResponse it yields moves into read_text_with_cancel, which reads the body under that same
 * deadline. Redirects are followed here, one fresh request per hop, so that a guarded client can
 * pin host addresses hop by hop and check redirect targets before it requests them. The blocking
 * jobs own or share what they use, so they do not depend on the coroutine's frame.
 */
#include "tamsu/tools/web/client.hpp"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tamsu/core/error.hpp"
#include "tamsu/core/http/status.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/race.hpp"
#include "tamsu/tools/text.hpp"
#include "web/client_state.hpp"

namespace tamsu::tools::web {

using core::TamsuError;
using core::http::HttpRequest;

namespace detail {

std::shared_ptr<ClientState> make_client_state(std::chrono::milliseconds timeout, std::size_t redirect_limit) {
  auto state = std::make_shared<ClientState>();
  state->timeout = timeout;
  state->redirect_limit = redirect_limit;
  return state;
}

namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// inet_pton takes no brackets, so [::1] has to become ::1 before IpAddress::parse can recognise
// it.
std::string strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

// Steers one hop of the guarded client: the host's approved addresses are
// pinned and every socket's address is checked again as it opens.
std::optional<std::string> guard_hop(const public_::PublicResolver& guard, const Url& url, HttpRequest& request,
                                     const std::shared_ptr<std::atomic<bool>>& refused) {
  // Through a proxy the socket would open to the proxy, and allow_connect would judge the proxy's
  // address instead of the host's.
  request.no_proxy = true;
  const auto& policy = guard.policy();
  request.allow_connect = [check = policy.address_allowed, refused](const sockaddr* address, unsigned length) {
    auto ip = IpAddress::from_sockaddr(address, length);
    if (ip && check(*ip)) return true;
    refused->store(true);
    return false;
  };
  if (!url.host()) return std::nullopt;
  std::string host = *url.host();
  if (IpAddress::parse(strip_brackets(host))) return std::nullopt;  // literals are judged by the URL check
  std::vector<IpAddress> addresses;
  try {
    addresses = guard.resolve_blocking(host);
  } catch (const TamsuError& e) {
    const std::string* text = e.text();
    return text ? *text : std::string(e.what());
  }
  std::string list;
  for (const auto& a : addresses) {
    if (!list.empty()) list += ',';
    list += a.v6 ? "[" + a.to_string() + "]" : a.to_string();
  }
  std::string port = std::to_string(url.port_or_known_default().value_or(80));
  request.resolve.push_back(host + ":" + port + ":" + list);
  std::string bare = host;
  while (!bare.empty() && bare.back() == '.') bare.pop_back();
  if (bare != host && !bare.empty()) request.resolve.push_back(bare + ":" + port + ":" + list);
  return std::nullopt;
}

}  // namespace

// Handled failures come back in out.error with the response left null, which is what
// send_with_cancel tests.
SendOutcome send_blocking(const ClientState& client, const std::string& method_in, const Url& url,
                          const core::CancellationToken& token) {
  SendOutcome out;
  // Starts with the first URL, so at the limit checks its size is the number of requests made so
  // far, not of redirects followed.
  std::vector<std::string> requested{url.text()};
  Url current = url;
  std::string method = method_in;
  for (;;) {
    // Built anew for each hop: send takes the old one by move, and its pins belong to one host.
    HttpRequest request;
    request.method = method;
    request.url = current.text();
    request.headers.add("User-Agent", std::string(kUserAgent));
    // If the HTTP client followed redirects itself, the next host would get neither guard_hop nor
    // check_url.
    request.redirects = core::http::RedirectPolicy::None;
    auto refused = std::make_shared<std::atomic<bool>>(false);
    if (client.guard) {
      if (auto error = guard_hop(*client.guard, current, request, refused)) {
        out.error = *error;
        return out;
      }
    }
    auto sent = client.http.send(std::move(request), token);
    if (!sent.ok()) {
      // The flag matters only once the send has failed: if one address was refused but another
      // connected, the response is used.
      out.error = refused->load() ? std::string(public_::kDenialSentence) : sent.error().message();
      return out;
    }
    core::http::HttpResponse response = sent.take_response();
    auto location = response.headers().get("location");
    if (is_redirect(response.status()) && location && !location->empty()) {
      auto target = current.join(*location);
      if (!target) {
        out.error = "redirect to an unusable location";
        return out;
      }
      if (client.guard) {
        try {
          // Checked before the count, so a denied target gives the denial even when the limit is
          // also reached.
          client.guard->policy().check_url(*target);
        } catch (const TamsuError& e) {
          const std::string* text = e.text();
          out.error = text ? *text : std::string(e.what());
          return out;
        }
        // The two limits count differently. With a limit of 5, a guarded client makes 5 requests
        // and refuses the fifth redirect, while an unguarded one follows 5 redirects, makes 6
        // requests and refuses the sixth.
        if (requested.size() >= client.redirect_limit) {
          out.error = "Too many redirects";
          return out;
        }
      } else if (requested.size() > client.redirect_limit) {
        out.error = "too many redirects (limit " + std::to_string(client.redirect_limit) + ")";
        return out;
      }
      int status = response.status();
      // A 303 turns everything but HEAD into GET, and 301 or 302 only a POST; 307 and 308 keep the
      // method.
      if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
      }
      requested.push_back(target->text());
      current = std::move(*target);
      continue;  // the redirect's own response (and its connection) is dropped here
    }
    out.response = std::make_unique<ResponseState>();
    out.response->final_url = current.text();
    out.response->response.emplace(std::move(response));
    return out;
  }
}

}  // namespace detail

std::chrono::milliseconds WebClient::timeout() const { return state_->timeout; }
std::size_t WebClient::redirect_limit() const { return state_->redirect_limit; }
bool WebClient::guarded() const { return state_->guard != nullptr; }

WebResponse::WebResponse(std::unique_ptr<detail::ResponseState> state) : state_(std::move(state)) {}
WebResponse::WebResponse() = default;
WebResponse::WebResponse(WebResponse&&) noexcept = default;
WebResponse& WebResponse::operator=(WebResponse&&) noexcept = default;
// A moved-from response has no state and cancels nothing, so handing a response on does not stop
// its transfer.
WebResponse::~WebResponse() {
  if (state_) state_->request_token.cancel();
}

// The accessors need a state, so a default-constructed or moved-from response must not be asked.
int WebResponse::status() const { return state_->response->status(); }
const core::http::HttpHeaders& WebResponse::headers() const { return state_->response->headers(); }
const std::string& WebResponse::final_url() const { return state_->final_url; }

WebClient create_web_client(std::string_view label, std::chrono::milliseconds timeout, std::size_t redirect_limit) {
  try {
    return WebClient(detail::make_client_state(timeout, redirect_limit));
  } catch (const std::exception& e) {
    throw TamsuError::tool("Failed to create " + std::string(label) + " client: " + e.what());
  }
}

Url parse_http_url(std::string_view label, std::string_view input) {
  std::string error;
  auto url = Url::parse(core::text::trim(input), &error);
  if (!url) throw TamsuError::tool("Invalid URL: " + error);
  if (url->scheme() != "http" && url->scheme() != "https") {
    throw TamsuError::tool(std::string(label) + " only supports http/https URLs, got " + url->scheme());
  }
  return *url;
}

asio::awaitable<WebResponse> send_with_cancel(const WebClient& client, WebRequest request,
                                              core::CancellationToken cancel, std::string_view cancel_sentence,
                                              std::string_view failure_context) {
  // Set once for head and body: with a 30 s timeout, a head that arrives after 10 s leaves 20 s
  // for read_text_with_cancel.
  auto deadline = std::chrono::steady_clock::now() + client.timeout();
  core::CancellationToken request_token = cancel.child();
  auto state = client.state();
  // Named, not a temporary inside the co_await (g++ 12 would destroy it twice).
  auto job = [state, method = request.method, url = std::move(request.url), request_token] {
    return detail::send_blocking(*state, method, url, request_token);
  };
  auto race = co_await tools::race_blocking(std::move(job), cancel, deadline);
  if (race.end == tools::RaceEnd::Cancelled) {
    request_token.cancel();
    throw TamsuError::tool(std::string(cancel_sentence));
  }
  if (race.end == tools::RaceEnd::TimedOut) {
    request_token.cancel();
    throw TamsuError::tool(std::string(failure_context) + ": operation timed out");
  }
  detail::SendOutcome outcome = std::move(*race.value);
  if (!outcome.response) {
    // A cancel can also show up as a failed send if the job ends first; the caller still gets the
    // cancel sentence.
    if (cancel.is_cancelled()) throw TamsuError::tool(std::string(cancel_sentence));
    throw TamsuError::tool(std::string(failure_context) + ": " + outcome.error);
  }
  outcome.response->request_token = request_token;
  outcome.response->deadline = deadline;
  co_return WebResponse(std::move(outcome.response));
}

namespace {

struct BodyOutcome {
  std::string bytes;
  std::optional<std::string> error;
};

}  // namespace

// The first charset parameter wins, lower-cased and unquoted: text/html; Charset="ISO-8859-1"
// gives iso-8859-1. An empty value gives an empty string, which decode_text takes as UTF-8.
std::optional<std::string> charset_of(const core::http::HttpHeaders& headers) {
  auto type = headers.get("content-type");
  if (!type) return std::nullopt;
  std::string lower = core::text::ascii_lower(*type);
  std::size_t pos = 0;
  while ((pos = lower.find(';', pos)) != std::string::npos) {
    ++pos;
    std::size_t end = lower.find(';', pos);
    std::string_view param =
        std::string_view(lower).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    if (param.starts_with("charset=")) {
      std::string_view value = param.substr(8);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

asio::awaitable<std::string> read_text_with_cancel(WebResponse response, core::CancellationToken cancel,
                                                   std::string_view cancel_sentence, std::string_view failure_context,
                                                   std::size_t max_bytes) {
  // The job reads the body while this coroutine still needs the headers and the token, so both
  // hold the response; its destructor runs when the last one lets go.
  auto shared = std::make_shared<WebResponse>(std::move(response));
  auto deadline = shared->state().deadline;
  auto job = [shared, max_bytes] {
    BodyOutcome out;
    auto& http = *shared->state().response;
    auto limit = shared->state().deadline;
    for (;;) {
      auto chunk = http.read(limit);
      if (chunk.is_end()) break;
      if (chunk.is_error()) {
        // The read and the race watch the same deadline and either may notice it first, so both
        // use the same wording.
        out.error = chunk.error->is_timeout() ? "operation timed out" : chunk.error->message();
        break;
      }
      // Cannot wrap, since the loop ends once the limit is reached: with a limit of 10 and 8 bytes
      // held, a 5-byte chunk adds 2. Reaching the limit is no error, so the text is simply cut.
      std::size_t room = max_bytes - out.bytes.size();
      out.bytes.append(chunk.data.substr(0, room));
      if (out.bytes.size() >= max_bytes) break;
    }
    return out;
  };
  auto race = co_await tools::race_blocking(std::move(job), cancel, deadline);
  if (race.end == tools::RaceEnd::Cancelled) {
    shared->state().request_token.cancel();
    throw TamsuError::tool(std::string(cancel_sentence));
  }
  if (race.end == tools::RaceEnd::TimedOut) {
    shared->state().request_token.cancel();
    throw TamsuError::tool(std::string(failure_context) + ": operation timed out");
  }
  BodyOutcome body = std::move(*race.value);
  if (body.error) {
    if (cancel.is_cancelled()) throw TamsuError::tool(std::string(cancel_sentence));
    throw TamsuError::tool(std::string(failure_context) + ": " + *body.error);
  }
  auto charset = charset_of(shared->headers());
  co_return decode_text(body.bytes, charset.value_or("utf-8"));
}

std::optional<std::string_view> canonical_reason(int status) { return core::http::reason_phrase(status); }

std::string status_with_reason(int status) { return core::http::status_with_reason(status); }

// A missing header and one with a control or non-ASCII character both give an empty string; tab is
// allowed.
std::string content_type_text(const core::http::HttpHeaders& headers) {
  auto value = headers.get("content-type");
  if (!value) return "";
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return "";
  }
  return std::string(*value);
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  std::string label = core::text::ascii_lower(charset);
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return utf8_lossy(bytes);
  // Web content names Latin-1 and ASCII but means windows-1252.
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" || label == "l1" ||
      label == "iso8859-1" || label == "cp1252") {
    label = "windows-1252";
  }
  iconv_t cd = iconv_open("UTF-8", label.c_str());
  // An unknown charset is no error: the bytes are read as UTF-8 instead.
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  std::vector<char> input(bytes.begin(), bytes.end());
  char* in = input.data();
  std::size_t in_left = input.size();
  char buffer[4096];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Appended before the error test, because iconv may have converted good bytes before it
    // stopped.
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc == static_cast<std::size_t>(-1)) {
      // Only the buffer is full; in and in_left already stand at the first unconverted byte, so
      // the next round resumes there.
      if (errno == E2BIG) continue;
      // An invalid or cut-off sequence: one replacement, then carry on.
      out.append("\xEF\xBF\xBD");
      // Skipping one byte makes in_left shrink on each such error, so the loop ends.
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  // With null input iconv resets the converter and writes out anything it still has to emit.
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  iconv_close(cd);
  return out;
}

}  // namespace tamsu::tools::web

/*
 * Supplies the callback that reads the saved calendar over HTTP with a bearer token. Each call
 * writes the request as JSON, checks that the address is fit to receive the token, and races a
 * blocking POST against a time limit. Transport, status, size and parse failures end in one fixed
 * error, so that the model cannot take a failed read for an empty calendar. The one different
 * refusal concerns disclosure in a shared conversation and comes before any network use.
 */
#include "tamsu/tools/calendar/http_runtime.hpp"

#include <chrono>

#include "tamsu/core/error.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/tools/race.hpp"
#include "tamsu/tools/web/client.hpp"
#include "tamsu/tools/web/ip.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::tools::calendar {

using core::TamsuError;

namespace {

constexpr std::string_view kUnreadable =
    "Could not read the saved Tamsu calendar for this request. This is not an empty calendar. Do not substitute "
    "chat proposals for saved events or claim that no events exist.";

TamsuError unreadable() { return TamsuError::tool(std::string(kUnreadable)); }

bool loopback_host(const web::Url& url) {
  if (!url.host()) return false;
  std::string host = *url.host();
  if (host == "localhost") return true;
  // An IPv6 host in a URL carries brackets, so "[::1]" becomes "::1" before it is parsed as an
  // address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = web::IpAddress::parse(host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  return *ip == *web::IpAddress::parse("::1");
}

// The exchange itself, blocking: the body when the answer is a 2xx, else nothing.
std::optional<std::string> post_blocking(const core::http::HttpClient& client, const std::string& url,
                                         const std::string& token, const std::string& body,
                                         const core::CancellationToken& cancel) {
  core::http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.add("Authorization", "Bearer " + token);
  request.headers.add("Content-Type", "application/json");
  request.body = body;
  // Redirects are not followed, so the token goes only to the checked address. A 3xx answer then
  // fails the 2xx test below.
  request.redirects = core::http::RedirectPolicy::None;
  auto sent = client.send(std::move(request), cancel);
  if (!sent.ok()) return std::nullopt;
  auto& response = sent.response();
  if (response.status() < 200 || response.status() > 299) return std::nullopt;
  std::string out;
  bool too_big = false;
  auto error = response.read_body([&](std::string_view data) {
    // Checked before appending, so the buffer never grows past the limit. Returning false stops
    // the read, and too_big keeps the partial body from being returned as complete.
    if (out.size() + data.size() > web::kMaxBodyBytes) {
      too_big = true;
      return false;
    }
    out.append(data);
    return true;
  });
  if (error || too_big) return std::nullopt;
  return out;
}

// Takes its arguments by value, so the coroutine frame owns them across suspension even if the
// callback that started it is gone.
asio::awaitable<nlohmann::json> read_once(std::string origin, std::string token,
                                          std::optional<SharedConversation> shared,
                                          std::chrono::milliseconds time_limit, ReadCalendarRequest request) {
  std::string body;
  {
    // The inner scope ends the writer's life before body is moved into the job.
    core::json::Writer w(body);
    // A missing bound is written as an explicit null, so both window keys are present in each
    // request.
    w.begin_object().key("offset").u64(request.offset).key("startAt");
    if (request.start_at) {
      w.string(*request.start_at);
    } else {
      w.null();
    }
    w.key("endAt");
    if (request.end_at) {
      w.string(*request.end_at);
    } else {
      w.null();
    }
    w.key("shareInConversation").boolean(request.share_in_conversation);
    // When a shared conversation is set, the read goes ahead only if the request asks for sharing,
    // and the body then names the session and the message it came from.
    if (shared) {
      if (!request.share_in_conversation) {
        throw TamsuError::tool(
            "Calendar disclosure requires the owner to ask explicitly in this shared conversation. Use a private "
            "chat otherwise; do not infer an empty calendar.");
      }
      w.key("sessionId").string(shared->session_id).key("requestMessageId").string(shared->request_message_id);
    }
    w.end_object();
  }

  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string address = origin + std::string(kCalendarReadPath);
  auto url = web::Url::parse(address);
  // The bearer token goes over TLS, or stays on this machine.
  if (!url || (url->scheme() != "https" && !(url->scheme() == "http" && loopback_host(*url)))) throw unreadable();

  // Made here rather than in the job: the first client of the process sets
  // up libcurl and OpenSSL, and what that leaves on a pool thread is never
  // released.
  std::optional<core::http::HttpClient> client;
  try {
    client.emplace();
  } catch (const std::exception&) {
    throw unreadable();
  }
  core::CancellationToken exchange;
  // The limit starts after the client is made and covers the whole exchange, body included.
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto job = [client = *client, address, token = std::move(token), body = std::move(body), exchange] {
    return post_blocking(client, address, token, body, exchange);
  };
  // Stops the exchange when this operation ends early or is abandoned.
  struct StopOnExit {
    core::CancellationToken token;
    ~StopOnExit() { token.cancel(); }
  } stop{exchange};
  // The caller's cancellation does not reach this function, so the race gets a token that never
  // fires. Abandoning the coroutine still stops the exchange through the destructor of stop.
  core::CancellationToken never;
  auto race = co_await tools::race_blocking(std::move(job), never, deadline);
  // Two layers may be empty: the race's value when the job did not finish, and the job's own
  // result when the exchange failed.
  if (race.end != tools::RaceEnd::Done || !race.value || !*race.value) throw unreadable();
  try {
    co_return core::json::parse_tree(**race.value);
  } catch (const std::exception&) {
    throw unreadable();
  }
}

}  // namespace

// The callback can be called repeatedly, so origin, token and conversation are copied into each
// read and only the request is moved.
HostCallback<ReadCalendarRequest, nlohmann::json> http_runtime(std::string origin, std::string bearer_token,
                                                               std::optional<SharedConversation> shared_conversation,
                                                               std::chrono::milliseconds time_limit) {
  return std::make_shared<const std::function<asio::awaitable<nlohmann::json>(ReadCalendarRequest)>>(
      [origin = std::move(origin), token = std::move(bearer_token), shared = std::move(shared_conversation),
       time_limit](ReadCalendarRequest request) {
        return read_once(origin, token, shared, time_limit, std::move(request));
      });
}

}  // namespace tamsu::tools::calendar

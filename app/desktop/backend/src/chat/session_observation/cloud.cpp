/*
 * Asks a cloud service to search or read sessions and turns its JSON replies into typed responses.
 * Two builders, one for a leased run and one for a conversation synced to the signed-in account,
 * fill a CloudObservation with endpoint, base payload and token source, and runtime() wraps it in
 * coroutines that run the blocking query on a pool. The token is looked up at query time rather
 * than at build time, so signing out or switching account also affects runtimes built earlier.
 * Failures collapse into one fixed message, apart from one kind of refusal whose text comes from
 * the server.
 */
#include <exception>
#include <utility>

#include "../pool.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/chat/session_observation.hpp"
#include "tamsu/desktop/cloud_account/cloud_api_endpoint.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/desktop/identity.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::desktop::chat::session_observation {

namespace text = core::text;
using nlohmann::json;

namespace {

// Being noreturn lets this end a catch block or a function that must return a value, with no dummy
// return after it.
[[noreturn]] void unavailable() { throw core::TamsuError::tool(std::string(kUnavailable)); }

// A bearer token travels only over https, or over plain http to this machine.
bool token_may_travel(const std::string& url) {
  const auto parsed = tools::web::Url::parse(url);
  // A URL that does not parse counts as unfit for the token, so query stops before a token is even
  // loaded.
  if (!parsed) return false;
  if (parsed->scheme() == "https") return true;
  return parsed->scheme() == "http" && runtime::login::is_loopback_base_url(url);
}

core::http::HttpClient observation_client() { return core::http::HttpClient(core::http::HttpClientOptions{}); }

// The server's own explanation, when it gives one.
std::optional<std::string> refusal_message(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto code = body.find("errorCode");
  auto message = body.find("message");
  if (code == body.end() || message == body.end() || !message->is_string()) return std::nullopt;
  // Other error codes are dropped here, and query then falls back to the fixed message. The
  // accepted text is cut to 300 characters.
  if (!code->is_string() || code->get_ref<const std::string&>() != "context_unavailable") return std::nullopt;
  return std::string(text::take_chars(message->get_ref<const std::string&>(), 300));
}

}  // namespace

// Sends one tool call as a POST and returns the parsed reply of a 2xx status. The checks on
// session, endpoint and token come first, so a rejected call causes no network traffic.
json CloudObservation::query(std::string_view tool, json arguments) const {
  if (tool == "read_session") {
    auto id = arguments.find("sessionId");
    // A read must name exactly the session this object was built for. A missing id, an id that is
    // not a string or a different id ends the call; the search tool carries no such id and skips
    // this check.
    if (id == arguments.end() || !id->is_string() || id->get_ref<const std::string&>() != session_id) unavailable();
  }
  // The endpoint is empty when api_origin() found no usable base, so that configuration problem
  // surfaces here, at the first query, and not while the runtime is built.
  if (endpoint.empty() || !token_may_travel(endpoint) || !token_source) unavailable();
  std::string token;
  try {
    token = token_source();
  } catch (const std::exception&) {
    unavailable();
  }
  json body = base_payload.is_object() ? base_payload : json::object();
  // Written after the base payload is copied, so these two keys win over entries of the same name
  // in it.
  body["tool"] = std::string(tool);
  body["arguments"] = std::move(arguments);

  core::http::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.add("Authorization", "Bearer " + token);
  request.headers.add("Content-Type", "application/json");
  request.body = body.dump();
  request.total_timeout = kRequestTimeLimit;
  // Only the endpoint itself went through token_may_travel. Following a redirect would lead to a
  // URL that was never checked.
  request.redirects = core::http::RedirectPolicy::None;
  auto sent = client.send(std::move(request), core::CancellationToken());
  if (!sent) unavailable();
  auto response = sent.take_response();
  // Turns down an oversized reply before its body is read. The header may be absent, so the
  // callback below counts the bytes as well.
  if (auto length = response.content_length(); length && *length > kMaxReplyBytes) unavailable();
  std::string reply;
  bool too_large = false;
  auto failed = response.read_body([&](std::string_view chunk) {
    // Tested before the append, so the buffer never grows past kMaxReplyBytes; returning false
    // stops the read.
    if (reply.size() + chunk.size() > kMaxReplyBytes) {
      too_large = true;
      return false;
    }
    reply.append(chunk);
    return true;
  });
  if (too_large || failed) unavailable();
  json value;
  try {
    // Parsing comes before the status check because a refusal carries its explanation in a JSON
    // body too. An error page that is not JSON ends as the fixed message.
    value = json::parse(reply);
  } catch (const std::exception&) {
    unavailable();
  }
  const int status = response.status();
  if (status >= 200 && status <= 299) {
    try {
      // Called for its checks alone, with the token ignored. If the account signed out or changed
      // while the request was under way, this throws and the reply is withheld.
      token_source();
    } catch (const std::exception&) {
      unavailable();
    }
    return value;
  }
  if (auto message = refusal_message(value)) throw core::TamsuError::tool(*message);
  unavailable();
}

namespace cloud {

// The returned function reads the stored session afresh on each call and yields a token only while
// the expected account is still the one signed in.
std::function<std::string()> token_source_for(std::string expected_account_id) {
  return [expected = std::move(expected_account_id)]() -> std::string {
    std::optional<cloud_account::CloudSessionEntry> stored;
    try {
      stored = cloud_account::cloud_session_load();
    } catch (const std::exception&) {
      unavailable();
    }
    if (!stored || stored->account_id != expected || stored->token.empty()) unavailable();
    return stored->token;
  };
}

// Drops trailing slashes so that callers can append a path starting with one; a base ending in
// "//" loses both. A failed lookup gives an empty string, which the builders turn into an empty
// endpoint.
std::string api_origin() {
  try {
    std::string origin = cloud_account::cloud_api_base_url_from_env();
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
  } catch (const std::exception&) {
    return {};
  }
}

// Both callbacks share ownership of the observation, so it lives as long as either of them does.
SharedObservationRuntime runtime(std::shared_ptr<const CloudObservation> observation, CalendarReader calendar) {
  auto out = std::make_shared<tools::SessionObservationRuntime>();
  out->search = std::make_shared<
      const std::function<asio::awaitable<tools::SearchSessionsResponse>(tools::SearchSessionsRequest)>>(
      [observation](tools::SearchSessionsRequest request) -> asio::awaitable<tools::SearchSessionsResponse> {
        auto ask = [observation, request] {
          // The query stays outside the try block. Inside it, the catch would replace the server's
          // refusal message with the fixed one.
          json reply = observation->query("search_sessions", tools::to_json_value(request));
          try {
            return tools::read_search_sessions_response(core::json::Value::from_tree(reply));
          } catch (const std::exception&) {
            unavailable();
          }
        };
        co_return co_await detail::on_pool(std::move(ask));
      });
  out->read =
      std::make_shared<const std::function<asio::awaitable<tools::ReadSessionResponse>(tools::ReadSessionRequest)>>(
          [observation](tools::ReadSessionRequest request) -> asio::awaitable<tools::ReadSessionResponse> {
            auto ask = [observation, request] {
              json reply = observation->query("read_session", tools::to_json_value(request));
              try {
                return tools::read_read_session_response(core::json::Value::from_tree(reply));
              } catch (const std::exception&) {
                unavailable();
              }
            };
            co_return co_await detail::on_pool(std::move(ask));
          });
  out->read_calendar = std::move(calendar);
  return out;
}

SharedObservationRuntime build(const rd::DesktopCloudExecutionLease& lease, std::string session_id,
                               CalendarReader calendar) {
  auto observation = std::make_shared<CloudObservation>();
  observation->session_id = std::move(session_id);
  const std::string origin = api_origin();
  if (!origin.empty()) {
    // The run id is percent-encoded, so a slash or question mark in it cannot change the path.
    observation->endpoint =
        origin + "/v1/cloud/agent-runs/desktop/" + core::http::percent_encode(lease.run_id) + "/context";
  }
  observation->client = observation_client();
  observation->base_payload = json{{"claimId", lease.claim_id}};
  observation->token_source = token_source_for(lease.owner_account_id);
  return runtime(std::move(observation), std::move(calendar));
}

// Returns nullopt when nobody is signed in or the conversation is not synced for this account,
// which tells the caller to use the local store. When the answer cannot be determined it throws
// instead, so a failure is not mistaken for "not synced".
std::optional<SharedObservationRuntime> member_runtime(std::string session_id,
                                                       const std::optional<rd::DesktopChatContextMessage>& identity) {
  std::optional<cloud_account::CloudSessionEntry> stored;
  try {
    stored = cloud_account::cloud_session_load();
  } catch (const std::exception&) {
    unavailable();
  }
  if (!stored) return std::nullopt;
  auto conn = canonical_sessions::open_db();
  if (!conn) unavailable();
  bool known = false;
  try {
    auto st = conn->get().prepare(
        "SELECT EXISTS(SELECT 1 FROM chat_sync_conversations WHERE account_id=?1 AND client_session_id=?2)");
    st.bind(1, stored->account_id).bind(2, session_id);
    // EXISTS yields one row holding 0 or 1, so the value decides, not the presence of a row.
    known = st.step() && st.integer(0) != 0;
  } catch (const std::exception&) {
    unavailable();
  }
  if (!known) return std::nullopt;
  json source_request = nullptr;
  if (identity) {
    core::types::RuntimeIdentity who;
    try {
      who = rd::parse_runtime_identity(identity->text);
    } catch (const std::exception&) {
      unavailable();
    }
    // An identity issued for another owner must not be used with this account's token.
    if (who.ownerAccountId != stored->account_id) unavailable();
    // The request id is passed on only if owner and requester are the same account; otherwise
    // sourceRequestId stays null.
    if (who.ownerAccountId == who.requesterAccountId) source_request = who.requestId;
  }
  auto observation = std::make_shared<CloudObservation>();
  observation->session_id = session_id;
  const std::string origin = api_origin();
  if (!origin.empty()) observation->endpoint = origin + "/v1/cloud/agent-runs/desktop/read-context";
  observation->client = observation_client();
  // The session id is moved here, so the copy into the observation and the lookup above have to
  // come first.
  observation->base_payload = json{{"sessionId", std::move(session_id)}, {"sourceRequestId", source_request}};
  observation->token_source = token_source_for(stored->account_id);
  return runtime(std::move(observation), nullptr);
}

}  // namespace cloud

}  // namespace tamsu::desktop::chat::session_observation

#pragma once
// The HTTP side shared by every credential request: one client setting (30 s
// to connect, 60 s for the whole exchange), sending with the transport failure
// turned into the caller's error, whole-body reads and form bodies.

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/runtime/credentials/records.hpp"

namespace tamsu::runtime::oauth::detail {

core::http::HttpRequest credential_request(std::string method, std::string url);

using TransportError = std::function<OAuthError(const core::http::HttpError&)>;

// Sends on a new client; a request that gets no response throws `on_transport(error)`.
core::http::HttpResponse send(core::http::HttpRequest request, const TransportError& on_transport);
// The whole body; a body that breaks off throws `on_transport(error)`.
std::string read_all(core::http::HttpResponse& response, const TransportError& on_transport);

// The failure of a GitHub or Copilot request of `step` that got no response.
TransportError github_transport_error(std::string_view step, std::string url);
// A GitHub or Copilot request of `step`: sent, held to a 2xx status
// (require_github_success), its whole body returned.
std::string github_body(core::http::HttpRequest request, std::string_view step,
                        std::span<const std::string> sensitive_values);

// `parse(body)`; a reader error becomes OAuthError("{context}: {reader message}").
template <class F>
auto parse_reply(std::string_view body, std::string_view context, F&& parse) -> decltype(parse(body)) {
  try {
    return parse(body);
  } catch (const core::json::ReadError& e) {
    throw OAuthError(std::string(context) + ": " + e.what());
  }
}

// One request of the Claude or ChatGPT token endpoint for `operation` ("token
// exchange", "token refresh"): a reply without a response is the provider's
// transport error, a status outside 2xx its HTTP error, and the body is read
// as a TokenResponse ("Failed to parse token response: …"). No error text
// holds one of `sensitive_values`.
TokenResponse request_token(std::string_view provider_name, std::string_view operation, core::http::HttpRequest request,
                            std::span<const std::string> sensitive_values, RefreshTokenRule refresh_token);
// POSTs to the Claude token endpoint (JSON, with its four fixed headers) and
// to the ChatGPT one (a form), without a body yet.
core::http::HttpRequest claude_token_request();
core::http::HttpRequest chatgpt_token_request();

// application/x-www-form-urlencoded, pairs in the order given.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
// `base` without its trailing "/" characters.
std::string_view without_trailing_slashes(std::string_view base);

}  // namespace tamsu::runtime::oauth::detail

/*
 * Carries the HTTP work shared by the credential flows: building requests with common timeouts,
 * sending them, reading bodies and turning failures into exceptions. Callers pass a callback that
 * converts a transport error into the exception to throw, so sending and reading report the same
 * step and URL. Status checks come between the two, before a body is read as a success.
 */
#include "credential_http.hpp"

#include <chrono>

#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/runtime/credentials/copilot_sign_in.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"

namespace tamsu::runtime::oauth::detail {

namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kTotalTimeout{60};

}  // namespace

core::http::HttpRequest credential_request(std::string method, std::string url) {
  core::http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kTotalTimeout;
  return request;
}

core::http::HttpResponse send(core::http::HttpRequest request, const TransportError& on_transport) {
  // Each call uses its own client and a cancellation token no caller holds, so the request's
  // timeouts are what bound the wait.
  core::http::HttpClient client;
  auto result = client.send(std::move(request), core::CancellationToken());
  if (!result) throw on_transport(result.error());
  return result.take_response();
}

std::string read_all(core::http::HttpResponse& response, const TransportError& on_transport) {
  std::string body;
  auto failure = response.read_body([&](std::string_view piece) {
    body += piece;
    return true;
  });
  // A failure partway through throws, so a truncated body is never returned as if it were
  // complete.
  if (failure) throw on_transport(*failure);
  return body;
}

TransportError github_transport_error(std::string_view step, std::string url) {
  // The callback owns copies of the step and URL, since it may be called after the caller's views
  // are gone.
  return [step = std::string(step), url = std::move(url)](const core::http::HttpError& e) {
    return github_request_error(step, url, e);
  };
}

std::string github_body(core::http::HttpRequest request, std::string_view step,
                        std::span<const std::string> sensitive_values) {
  // The URL must be taken before the request is moved into send.
  TransportError on_transport = github_transport_error(step, request.url);
  auto response = send(std::move(request), on_transport);
  require_github_success(response, step, sensitive_values);
  return read_all(response, on_transport);
}

TokenResponse request_token(std::string_view provider_name, std::string_view operation, core::http::HttpRequest request,
                            std::span<const std::string> sensitive_values, RefreshTokenRule refresh_token) {
  std::string url = request.url;
  // Captures by reference, which holds because the callback is used only within this call; the URL
  // was copied above since the request is moved away.
  TransportError on_transport = [&](const core::http::HttpError& e) {
    return OAuthError(provider::ProviderError::from_transport(provider_name, operation, url, e));
  };
  auto response = send(std::move(request), on_transport);
  if (response.status() < 200 || response.status() > 299) {
    throw OAuthError(provider::unexpected_response_with_sensitive_values(
        response, provider_name, operation, provider::ErrorEnvelope::OAuth, sensitive_values));
  }
  std::string body = read_all(response, on_transport);
  return parse_reply(body, "Failed to parse token response",
                     [&](std::string_view text) { return parse_token_response(text, refresh_token); });
}

// Only the address and headers are set; the JSON body is left to the caller.
core::http::HttpRequest claude_token_request() {
  auto request = credential_request(
      "POST", std::string(without_trailing_slashes(endpoints().claude_auth_origin)) + "/v1/oauth/token");
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Accept", "application/json");
  request.headers.add("User-Agent", "claude-cli/2.1.75");
  request.headers.add("x-app", "cli");
  return request;
}

core::http::HttpRequest chatgpt_token_request() {
  auto request = credential_request(
      "POST", std::string(without_trailing_slashes(endpoints().chatgpt_auth_origin)) + "/oauth/token");
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  return request;
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // After the first pair the output holds at least its "=", so this test puts separators only
    // between pairs: a=1 and b=2 give "a=1&b=2".
    if (!out.empty()) out.push_back('&');
    out += core::http::form_encode(name);
    out.push_back('=');
    out += core::http::form_encode(value);
  }
  return out;
}

// Lets callers append a path starting with a slash without doubling it. The result is a view into
// the argument and is empty for "///", so copy it if the argument may go away.
std::string_view without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

}  // namespace tamsu::runtime::oauth::detail

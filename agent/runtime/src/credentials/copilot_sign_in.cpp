/*
 * Turns a GitHub access token into a Copilot session and lays the result out for storage. The
 * authority is normalized and mapped to an API origin, which serves the user lookup and the token
 * exchange; the token from that exchange then fetches the model list from the Copilot API. Only
 * the token exchange is essential: a failed user lookup or model list leaves its field unset and
 * the session is still returned. The extras written from a session are the lasting form of it that
 * later lookups read.
 */
#include "tamsu/runtime/credentials/copilot_sign_in.hpp"

#include <nlohmann/json.hpp>

#include "credential_http.hpp"
#include "credential_text.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/core/http/url.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"

namespace tamsu::runtime::oauth {

namespace {

namespace json = core::json;
using json::Value;

constexpr std::string_view kProvider = "github-copilot";
constexpr std::string_view kGithubApiVersion = "2025-04-01";

CopilotEndpoints read_endpoints(const Value& v) {
  CopilotEndpoints out;
  // Builds a setter that holds a reference to one field of the result, so the setters may only run
  // while that result is alive, as they do inside the read_struct call.
  auto text = [](std::optional<std::string>& field) {
    return [&field](const Value& x) { field = json::read_optional(x, json::read_string); };
  };
  json::read_struct(v, "CopilotEndpoints",
                    {
                        {"api", json::Optional, text(out.api)},
                        {"telemetry", json::Optional, text(out.telemetry)},
                        {"proxy", json::Optional, text(out.proxy)},
                    },
                    {.positional = true});
  return out;
}

// An absent value becomes an explicit JSON null, so the key is still written and replaces whatever
// stood there before.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// GitHub's API gets the "token" authorization scheme here, while the models request sends the
// Copilot token as "Bearer"; the two tokens and schemes are not interchangeable.
core::http::HttpRequest github_get(std::string url, std::string_view github_token) {
  auto request = detail::credential_request("GET", std::move(url));
  request.headers.add("Accept", "application/json");
  request.headers.add("X-GitHub-Api-Version", std::string(kGithubApiVersion));
  request.headers.add("Authorization", "token " + std::string(github_token));
  return request;
}

// Meant for statuses outside 200 to 299. Anything but 401 and 403 gets the general text, so a 500
// does too.
std::string_view token_exchange_hint(int status) {
  if (status == 401) {
    return "GitHub accepted the device login, but the Copilot token exchange was unauthorized. Try logging in again.";
  }
  if (status == 403) {
    return "This GitHub account may not have Copilot enabled, or org/enterprise policy may block Copilot access.";
  }
  return "GitHub rejected the Copilot token exchange.";
}

std::optional<std::string> url_host(const std::string& text) {
  auto url = core::http::UrlHandle::parse(text, {.any_scheme = true});
  if (!url) return std::nullopt;
  return url->get(core::http::UrlPart::Host);
}

// Both sides are lowercased, so the answer does not depend on the caller having normalized the
// authority.
bool is_public_authority(std::string_view authority) {
  return core::text::ascii_lower(authority) == core::text::ascii_lower(endpoints().github_host);
}

}  // namespace

nlohmann::json copilot_endpoints_to_json(const CopilotEndpoints& endpoints) {
  return nlohmann::json{{"api", optional_text(endpoints.api)},
                        {"telemetry", optional_text(endpoints.telemetry)},
                        {"proxy", optional_text(endpoints.proxy)}};
}

// The reply must hold an access token, because it is dereferenced without a test at the end. Scope
// and token type are copied into the extras before the tokens are moved out of the reply.
OAuthCredentials github_copilot_credentials(AccessTokenResponse reply, const CopilotRuntimeSession& session,
                                            std::string_view authority, std::string refresh_when_none,
                                            const std::optional<std::string>& known_login) {
  constexpr std::int64_t kYearMs = 31'536'000'000;
  std::int64_t now = core::now_ms();
  // A reply with expires_in of 3600 expires 3,600,000 ms from now. One without it is given 365
  // days, so the stored entry still has a definite expiry.
  std::int64_t expires = reply.expires_in ? runtime::detail::after_seconds(now, *reply.expires_in)
                                          : runtime::detail::saturating_add(now, kYearMs);
  // Built afresh: nothing of an earlier sign-in's extras is carried over.
  nlohmann::json extras = nlohmann::json::object();
  extras["github_app_id"] = std::string(kGithubCopilotClientId);
  extras["github_scopes"] = optional_text(reply.scope);
  extras["github_token_type"] = optional_text(reply.token_type);
  extras["github_access_expires_at"] = expires;
  extras["github_refresh_expires_at"] =
      reply.refresh_token_expires_in
          ? nlohmann::json(runtime::detail::after_seconds(now, *reply.refresh_token_expires_in))
          : nlohmann::json(nullptr);
  put_copilot_session_extras(extras, session, authority, known_login);
  // An empty refresh token counts as absent; the caller's fallback is stored in its place.
  std::string refresh = reply.refresh_token && !reply.refresh_token->empty() ? std::move(*reply.refresh_token)
                                                                             : std::move(refresh_when_none);
  return OAuthCredentials{std::move(*reply.access_token), std::move(refresh), expires, std::move(extras)};
}

// Serves both a new sign-in and a renewal of a stored one, so it overwrites its own keys and
// leaves the others alone. Values the session lacks are written as null or empty lists, which
// keeps an earlier exchange's sku or endpoints from lingering. The login is the exception: it
// falls back to known_login first.
void put_copilot_session_extras(nlohmann::json& extras, const CopilotRuntimeSession& session,
                                std::string_view authority, const std::optional<std::string>& known_login) {
  if (!extras.is_object()) extras = nlohmann::json::object();
  extras["domain"] = std::string(authority);
  extras["login"] = optional_text(session.login ? session.login : known_login);
  extras["copilot_token"] = session.copilot_token;
  extras["copilot_expires_at"] = session.expires_at_ms;
  extras["copilot_api_base_url"] = session.api_base_url;
  extras["copilot_endpoints"] =
      session.endpoints ? copilot_endpoints_to_json(*session.endpoints) : nlohmann::json(nullptr);
  extras["copilot_models"] = session.models;
  extras["organization_list"] = session.organization_list;
  extras["enterprise_list"] = session.enterprise_list;
  extras["sku"] = optional_text(session.sku);
}

// Only the token and its expiry are required of the reply. The expiry is kept as received, in
// seconds; the conversion to milliseconds happens in the session exchange.
CopilotTokenEnvelope parse_copilot_token_envelope(std::string_view body) {
  Value v = json::parse(body);
  CopilotTokenEnvelope out;
  json::read_struct(
      v, "CopilotTokenEnvelope",
      {
          {"token", json::Required, [&](const Value& x) { out.token = json::read_string(x); }},
          {"expires_at", json::Required, [&](const Value& x) { out.expires_at = json::read_i64(x); }},
          {"refresh_in", json::Defaulted, [&](const Value& x) { out.refresh_in = json::read_i64(x); }},
          {"organization_list", json::Defaulted,
           [&](const Value& x) { out.organization_list = json::read_string_list(x); }},
          {"enterprise_list", json::Defaulted,
           [&](const Value& x) { out.enterprise_list = json::read_string_list(x); }},
          {"sku", json::Optional, [&](const Value& x) { out.sku = json::read_optional(x, json::read_string); }},
          {"endpoints", json::Optional,
           [&](const Value& x) { out.endpoints = json::read_optional(x, read_endpoints); }},
      },
      {.positional = true});
  return out;
}

// A blank login is treated like a missing one and throws, so callers never receive an empty name.
// The session exchange catches that error and leaves the login unset.
std::string fetch_user_login(std::string_view api_base, std::string_view github_token) {
  constexpr std::string_view kStep = "user info request";
  std::string url = std::string(detail::without_trailing_slashes(api_base)) + "/user";
  const std::string sensitive[] = {std::string(github_token)};
  std::string body = detail::github_body(github_get(url, github_token), kStep, sensitive);
  UserInfoResponse info =
      detail::parse_reply(body, "Failed to parse GitHub user info response", parse_user_info_response);
  if (!info.login || core::text::is_blank(*info.login)) {
    throw OAuthError("GitHub user info response did not include login");
  }
  return *info.login;
}

CopilotTokenEnvelope fetch_copilot_token_envelope(std::string_view api_base, std::string_view github_token) {
  constexpr std::string_view kStep = "Copilot token exchange";
  std::string url = std::string(detail::without_trailing_slashes(api_base)) + "/copilot_internal/v2/token";
  const std::string sensitive[] = {std::string(github_token)};
  auto on_transport = detail::github_transport_error(kStep, url);
  // The request is sent step by step instead of through github_body, because a refused exchange
  // needs a hint chosen by status added to its error before it is thrown.
  auto response = detail::send(github_get(url, github_token), on_transport);
  if (response.status() < 200 || response.status() > 299) {
    auto error = provider::unexpected_response_with_sensitive_values(response, kProvider, kStep,
                                                                     provider::ErrorEnvelope::OAuth, sensitive);
    if (auto* http = std::get_if<provider::ProviderHttpError>(&error.payload())) {
      *http = http->with_hint(token_exchange_hint(response.status()));
    }
    throw OAuthError(std::move(error));
  }
  std::string body = detail::read_all(response, on_transport);
  return detail::parse_reply(body, "Failed to parse GitHub Copilot token envelope", parse_copilot_token_envelope);
}

std::vector<std::string> fetch_copilot_models(std::string_view copilot_api_base, std::string_view copilot_token) {
  constexpr std::string_view kStep = "models request";
  std::string url = std::string(detail::without_trailing_slashes(copilot_api_base)) + "/models";
  const std::string sensitive[] = {std::string(copilot_token)};
  auto request = detail::credential_request("GET", url);
  request.headers.add("Accept", "application/json");
  request.headers.add("Authorization", "Bearer " + std::string(copilot_token));
  request.headers.add("OpenAI-Organization", "github-copilot");
  std::string body = detail::github_body(std::move(request), kStep, sensitive);
  nlohmann::json value = detail::parse_reply(body, "Failed to parse GitHub Copilot /models response", json::parse_tree);
  // Two reply shapes are tried in turn, and only a ReadError moves on to the next. Text that is
  // not valid JSON has already failed in parse_reply above.
  try {
    return read_models_response(value);
  } catch (const json::ReadError&) {
  }
  try {
    return read_model_entries(value);
  } catch (const json::ReadError&) {
  }
  throw OAuthError("GitHub Copilot returned an unsupported models response");
}

CopilotRuntimeSession exchange_github_token_for_copilot_session(std::string_view authority,
                                                                std::string_view github_token) {
  std::string normalized = normalize_authority(authority);
  std::string api_base = dotcom_api_url_for_authority(normalized);

  CopilotRuntimeSession session;
  try {
    session.login = fetch_user_login(api_base, github_token);
  } catch (const OAuthError&) {
    // Who the user is only labels the sign-in; the exchange goes on without it.
  }
  // No handler surrounds this call: without an envelope there is no session, so its error goes
  // straight to the caller.
  CopilotTokenEnvelope envelope = fetch_copilot_token_envelope(api_base, github_token);
  // An empty announced endpoint is no address to send requests to.
  bool announced = envelope.endpoints && envelope.endpoints->api && !envelope.endpoints->api->empty();
  session.api_base_url = announced ? *envelope.endpoints->api : endpoints().copilot_api_origin;
  try {
    session.models = fetch_copilot_models(session.api_base_url, envelope.token);
  } catch (const OAuthError&) {
    // Without a model list the catalogue's Copilot models still apply.
  }
  // A positive refresh_in is counted from the local clock, so the result does not depend on that
  // clock agreeing with the server's. For 1500 the expiry is now plus 1,560,000 ms, and since
  // cached_copilot_token stops 300,000 ms early, the token is reused for 1,260,000 ms. Otherwise
  // expires_at is scaled to milliseconds: 1,700,000,000 becomes 1,700,000,000,000.
  session.expires_at_ms =
      envelope.refresh_in > 0
          ? runtime::detail::saturating_add(runtime::detail::after_seconds(core::now_ms(), envelope.refresh_in), 60000)
          : runtime::detail::saturating_mul(envelope.expires_at, 1000);
  // The moves come last because the models request above still reads the token and the base URL is
  // copied from the endpoints.
  session.copilot_token = std::move(envelope.token);
  session.endpoints = std::move(envelope.endpoints);
  session.organization_list = std::move(envelope.organization_list);
  session.enterprise_list = std::move(envelope.enterprise_list);
  session.sku = std::move(envelope.sku);
  return session;
}

std::string normalize_authority(std::string_view input) {
  std::string_view text = core::text::trim(input);
  text = detail::without_trailing_slashes(text);
  if (text.empty()) throw OAuthError("GitHub authority cannot be empty");
  std::string candidate;
  if (text.find("://") != std::string_view::npos) {
    candidate = url_host(std::string(text)).value_or(std::string(text));
  } else {
    candidate = std::string(text.substr(0, text.find('/')));
  }
  std::string trimmed(core::text::trim(candidate));
  if (trimmed.empty()) throw OAuthError("Invalid GitHub authority");
  trimmed = core::text::ascii_lower(trimmed);
  if (trimmed.find(' ') != std::string::npos) throw OAuthError("Invalid GitHub authority");
  return trimmed;
}

std::string server_url_for_authority(std::string_view authority) {
  if (is_public_authority(authority)) return endpoints().github_web_origin;
  return "https://" + std::string(authority);
}

// The public authority maps to the configured API origin. Any other gets an "api." host of its
// own, so "ghe.example" is reached at "api.ghe.example", while server_url_for_authority uses the
// bare name.
std::string dotcom_api_url_for_authority(std::string_view authority) {
  if (is_public_authority(authority)) return endpoints().github_api_origin;
  return "https://api." + std::string(authority);
}

std::optional<std::string> github_client_secret() {
  // The order sets the precedence. A blank first variable counts as unset, so the second is still
  // tried.
  for (const char* name : {"GITHUB_COPILOT_CLIENT_SECRET", "GH_COPILOT_CLIENT_SECRET"}) {
    auto value = runtime::detail::env_text(name);
    if (value && !core::text::is_blank(*value)) return value;
  }
  return std::nullopt;
}

// Fixes the provider name for failures below HTTP level; github_transport_error wraps it into the
// callback that send and read_all use.
OAuthError github_request_error(std::string_view step, std::string_view url, const core::http::HttpError& error) {
  return OAuthError(provider::ProviderError::from_transport(kProvider, step, url, error));
}

}  // namespace tamsu::runtime::oauth

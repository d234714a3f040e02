#pragma once
// GitHub Copilot is reached with a short-lived Copilot API token exchanged for
// the long-lived GitHub access token of the device sign-in. The exchange asks
// GitHub for the token's user (best effort), for the Copilot token with its
// expiry and endpoints, and Copilot for the account's models (best effort).
// Also: turning a user-supplied GitHub authority into its origins, and the
// optional client secret of the GitHub token refresh.
//
// Every request blocks for at most its time-outs (30 s to connect, 60 s in
// all) and sends its token only in the Authorization header; no error text
// contains the token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/runtime/credentials/records.hpp"

namespace tamsu::core::http {
class HttpError;
}

namespace tamsu::runtime::oauth {

struct CopilotEndpoints {
  std::optional<std::string> api;
  std::optional<std::string> telemetry;
  std::optional<std::string> proxy;
  bool operator==(const CopilotEndpoints&) const = default;
};
// {"api", "proxy", "telemetry"}, an absent one as null.
nlohmann::json copilot_endpoints_to_json(const CopilotEndpoints& endpoints);

struct CopilotTokenEnvelope {
  std::string token;
  std::int64_t expires_at = 0;  // seconds since the epoch
  std::int64_t refresh_in = 0;  // seconds
  std::vector<std::string> organization_list;
  std::vector<std::string> enterprise_list;
  std::optional<std::string> sku;
  std::optional<CopilotEndpoints> endpoints;
  bool operator==(const CopilotTokenEnvelope&) const = default;
};
// Throws core::json::ReadError.
CopilotTokenEnvelope parse_copilot_token_envelope(std::string_view body);

struct CopilotRuntimeSession {
  std::string copilot_token;
  std::int64_t expires_at_ms = 0;
  std::string api_base_url;
  std::optional<CopilotEndpoints> endpoints;
  std::vector<std::string> models;
  std::vector<std::string> organization_list;
  std::vector<std::string> enterprise_list;
  std::optional<std::string> sku;
  std::optional<std::string> login;
  bool operator==(const CopilotRuntimeSession&) const = default;
};

// Writes the session into a Copilot credential's extras (an object): "domain"
// = authority, "login" (the session's, else `known_login`, else null),
// "copilot_token", "copilot_expires_at", "copilot_api_base_url",
// "copilot_endpoints", "copilot_models", "organization_list",
// "enterprise_list", "sku". Other keys stay.
void put_copilot_session_extras(nlohmann::json& extras, const CopilotRuntimeSession& session,
                                std::string_view authority, const std::optional<std::string>& known_login);

// The credentials of a GitHub sign-in or refresh: `reply`'s tokens (its
// access token is set; no refresh token: `refresh_when_none`), expiring after
// its "expires_in" or else a year from now, and in the extras the GitHub
// token's facts beside the Copilot session (put_copilot_session_extras).
OAuthCredentials github_copilot_credentials(AccessTokenResponse reply, const CopilotRuntimeSession& session,
                                            std::string_view authority, std::string refresh_when_none,
                                            const std::optional<std::string>& known_login);

// Throws OAuthError: a bad authority, or a failed Copilot token request.
CopilotRuntimeSession exchange_github_token_for_copilot_session(std::string_view authority,
                                                                std::string_view github_token);
// The three steps; each throws OAuthError.
std::string fetch_user_login(std::string_view api_base, std::string_view github_token);
CopilotTokenEnvelope fetch_copilot_token_envelope(std::string_view api_base, std::string_view github_token);
std::vector<std::string> fetch_copilot_models(std::string_view copilot_api_base, std::string_view copilot_token);

// Host of a URL or "host/path", trimmed and lower-cased; throws OAuthError
// ("GitHub authority cannot be empty", "Invalid GitHub authority").
std::string normalize_authority(std::string_view input);
// The public GitHub web / REST API origin for the public authority (any ASCII
// case); "https://" + authority / "https://api." + authority otherwise.
std::string server_url_for_authority(std::string_view authority);
std::string dotcom_api_url_for_authority(std::string_view authority);
// GITHUB_COPILOT_CLIENT_SECRET, else GH_COPILOT_CLIENT_SECRET, unless blank.
std::optional<std::string> github_client_secret();

// A GitHub or Copilot request that got no response, as an OAuthError.
OAuthError github_request_error(std::string_view step, std::string_view url, const core::http::HttpError& error);

}  // namespace tamsu::runtime::oauth

#pragma once
// What the sign-in flows, the token refresh, credential resolution and the
// Copilot exchange share: the built-in public client ids, the result of a
// sign-in or refresh and the one operation that stores it, the token
// endpoints' and GitHub's JSON replies, the status check of GitHub requests,
// and the account id inside a ChatGPT access token.
//
// Failures of these requests are `OAuthError`s; their texts never contain a
// token, code or secret that was sent.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"
#include "tamsu/provider/error.hpp"

namespace tamsu::core::http {
class HttpResponse;
}

namespace tamsu::runtime::oauth {

// Public client ids of the three sign-ins.
inline constexpr std::string_view kChatgptClientId = "app_Qw3rTy8UvB2nLp6sDk9HjXcZ";
inline constexpr std::string_view kClaudeClientId = "4f7b8e21-0c3a-4d6e-9b15-a7e2c0d94b38";
inline constexpr std::string_view kGithubCopilotClientId = "Iv1.3f9d2c61e4a07b5d";

// A failed sign-in, refresh or exchange step: a provider error, or a sentence
// (with its context in front: "Failed to parse token response: missing field …").
class OAuthError : public std::runtime_error {
 public:
  explicit OAuthError(const std::string& message);
  explicit OAuthError(provider::ProviderError error);
  const provider::ProviderError* provider_error() const { return error_ ? &*error_ : nullptr; }

 private:
  std::optional<provider::ProviderError> error_;
};

// The prompt of the device sign-in.
struct OAuthDeviceCode {
  std::string user_code;
  std::string verification_uri;
  bool operator==(const OAuthDeviceCode&) const = default;
};

// The result of a finished sign-in or refresh.
struct OAuthCredentials {
  std::string access;
  std::string refresh;       // may be empty for ChatGPT
  std::int64_t expires = 0;  // milliseconds since the epoch
  core::json::Tree extra;    // null, or an object stored beside the tokens
  bool operator==(const OAuthCredentials&) const = default;
};

// Stores the credentials as the provider's active OAuth profile (upserted by
// identity); throws login::AuthStoreError.
void save_oauth_credentials(std::string_view provider, const OAuthCredentials& credentials);
// The same for a renewed credential of the profile `profile_id`.
void save_oauth_credentials_for_profile(std::string_view provider, std::string_view profile_id,
                                        const OAuthCredentials& credentials);

// The token reply of the ChatGPT and Claude token endpoints.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;  // empty when the reply has none
  std::int64_t expires_in = 0;
  bool operator==(const TokenResponse&) const = default;
};
enum class RefreshTokenRule { Required, Optional };
// Throws core::json::ReadError. Claude's sign-in reply needs "refresh_token";
// ChatGPT's, and every refresh reply, may lack it.
TokenResponse parse_token_response(std::string_view body, RefreshTokenRule refresh_token);

// GitHub's token endpoint (device sign-in polls and refreshes).
struct AccessTokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::int64_t> refresh_token_expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  bool operator==(const AccessTokenResponse&) const = default;
};
AccessTokenResponse parse_access_token_response(std::string_view body);

struct UserInfoResponse {
  std::optional<std::string> login;
};
UserInfoResponse parse_user_info_response(std::string_view body);

// The ids of a Copilot model list: {"data": [{"id": …}, …]}. Throws ReadError.
std::vector<std::string> read_models_response(const nlohmann::json& value);
// The ids of a bare array of {"id": …}. Throws ReadError.
std::vector<std::string> read_model_entries(const nlohmann::json& value);

// Passes a 2xx response through; any other status becomes the "github-copilot"
// provider error of that step, read from the body (OAuthError).
void require_github_success(core::http::HttpResponse& response, std::string_view step,
                            std::span<const std::string> sensitive_values);

// The ChatGPT account id carried in an access token's claims.
std::optional<std::string> extract_account_id(std::string_view access_token);

}  // namespace tamsu::runtime::oauth

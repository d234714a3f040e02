#pragma once
// The refresh requests of the three OAuth sign-ins that expire (Claude,
// ChatGPT, the GitHub sign-in behind Copilot) and `do_refresh`, which renews
// one stored profile and stores the result. Blocking; each request gets 30 s
// to connect and 60 s in all. Callers normally go through
// login::try_refresh_sync, which serialises refreshes across processes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/runtime/credentials/records.hpp"

namespace tamsu::runtime::oauth {

// Throw OAuthError; the refresh token (and the client secret) never appear in its text.
OAuthCredentials refresh_anthropic_token(std::string_view refresh_token);
OAuthCredentials refresh_openai_codex_token(std::string_view refresh_token);
AccessTokenResponse refresh_github_access_token(std::string_view authority, std::string_view refresh_token);
// The GitHub refresh, then the Copilot exchange with the new GitHub token.
// `previous_login` is kept when GitHub does not say who the user is.
OAuthCredentials refresh_github_copilot_token(std::string_view authority, std::string_view refresh_token,
                                              std::optional<std::string> previous_login = std::nullopt);

// Renews the credential of profile `profile_id` for the provider key, stores
// it in that profile and returns the token to use (for "github-copilot" the
// Copilot token). Nothing for an unknown key or any failure.
std::optional<std::string> do_refresh(std::string_view provider, std::string_view refresh_token,
                                      std::string_view profile_id);

// The Claude refresh request body: client_id, grant_type, refresh_token (sorted).
nlohmann::json refresh_token_body(std::string_view refresh_token);
// now + max(0, expires_in × 1000 − 300000), saturating.
std::int64_t buffered_expiry_ms(std::int64_t now_ms, std::int64_t expires_in);

}  // namespace tamsu::runtime::oauth

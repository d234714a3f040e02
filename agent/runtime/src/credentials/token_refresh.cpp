/*
 * Trades refresh tokens for new access tokens with Anthropic, OpenAI and GitHub, and saves the
 * result to the profile it came from. do_refresh is the entry point that picks the provider and
 * turns a failure into an empty result, while the functions below it throw. Copilot takes two
 * steps: the GitHub token is refreshed first and then exchanged for a Copilot session. do_refresh
 * takes no lock itself; try_refresh_sync calls it with one held.
 */
#include "tamsu/runtime/credentials/token_refresh.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "credential_http.hpp"
#include "credential_text.hpp"
#include "extras.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/copilot_sign_in.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"

namespace tamsu::runtime::oauth {

namespace {

namespace json = core::json;
using core::now_ms;
using runtime::detail::after_seconds;

constexpr std::string_view kOperation = "token refresh";

// A reply that does not rotate the refresh token leaves the one that was used valid.
std::string kept_refresh_token(std::string replied, std::string_view used) {
  return replied.empty() ? std::string(used) : std::move(replied);
}

std::optional<std::string> stored_login(std::string_view profile_id) {
  // The pointers below refer into this local store, so the login is returned as a string of its
  // own. A missing profile or one that is not OAuth gives nothing.
  auto store = login::load_auth();
  const auto* profile = login::stored_auth_profile_by_id(store, "github-copilot", profile_id);
  const auto* oauth = profile ? std::get_if<login::OAuthEntry>(&profile->entry) : nullptr;
  if (!oauth) return std::nullopt;
  return login::extra_string(oauth->extras, "login");
}

}  // namespace

nlohmann::json refresh_token_body(std::string_view refresh_token) {
  return nlohmann::json{{"grant_type", "refresh_token"},
                        {"client_id", std::string(kClaudeClientId)},
                        {"refresh_token", std::string(refresh_token)}};
}

// Sets the expiry five minutes early so a token is renewed before it really runs out. With
// expires_in 3600, 3,600,000 - 300,000 adds 3,300,000 ms to now. With 200 the difference is
// negative and is raised to 0, so the token counts as expired at once. Huge values saturate
// instead of overflowing.
std::int64_t buffered_expiry_ms(std::int64_t now_ms, std::int64_t expires_in) {
  std::int64_t lifetime = runtime::detail::saturating_add(runtime::detail::saturating_mul(expires_in, 1000), -300'000);
  return runtime::detail::saturating_add(now_ms, std::max<std::int64_t>(lifetime, 0));
}

OAuthCredentials refresh_anthropic_token(std::string_view refresh_token) {
  auto request = detail::claude_token_request();
  request.body = json::to_text(refresh_token_body(refresh_token));
  // Passed along so request_token knows which text in this exchange is secret; every value that
  // goes into the body as a secret belongs in this list.
  const std::string sensitive[] = {std::string(refresh_token)};
  TokenResponse reply =
      detail::request_token("anthropic", kOperation, std::move(request), sensitive, RefreshTokenRule::Optional);
  // The reply may leave out a new refresh token, in which case the one just used is stored again
  // rather than an empty string.
  return OAuthCredentials{std::move(reply.access_token),
                          kept_refresh_token(std::move(reply.refresh_token), refresh_token),
                          buffered_expiry_ms(now_ms(), reply.expires_in),
                          {}};
}

OAuthCredentials refresh_openai_codex_token(std::string_view refresh_token) {
  auto request = detail::chatgpt_token_request();
  request.body = detail::form_body(
      {{"grant_type", "refresh_token"}, {"client_id", kChatgptClientId}, {"refresh_token", refresh_token}});
  const std::string sensitive[] = {std::string(refresh_token)};
  TokenResponse reply =
      detail::request_token("openai", kOperation, std::move(request), sensitive, RefreshTokenRule::Optional);
  nlohmann::json extra = nullptr;
  // The account id is read again from the new access token, because the credentials returned here
  // carry only what this function puts into them.
  if (auto account = extract_account_id(reply.access_token)) extra = nlohmann::json{{"accountId", *account}};
  std::int64_t expires = after_seconds(now_ms(), reply.expires_in);
  return OAuthCredentials{std::move(reply.access_token),
                          kept_refresh_token(std::move(reply.refresh_token), refresh_token), expires, std::move(extra)};
}

AccessTokenResponse refresh_github_access_token(std::string_view authority, std::string_view refresh_token) {
  // Looked up before a request is built, so a setup without the client secret fails with advice on
  // what to do and leaves the refresh token unused.
  auto secret = github_client_secret();
  if (!secret) {
    throw OAuthError(
        "GitHub Copilot refresh requires GITHUB_COPILOT_CLIENT_SECRET (or GH_COPILOT_CLIENT_SECRET). Re-run `tamsu "
        "login github-copilot` instead, or set the client secret explicitly for refresh support.");
  }
  // Trailing slashes are removed so that the joined path does not contain a double slash.
  std::string url =
      std::string(detail::without_trailing_slashes(server_url_for_authority(authority))) + "/login/oauth/access_token";
  const std::string sensitive[] = {std::string(refresh_token), *secret};
  auto request = detail::credential_request("POST", url);
  request.headers.add("Accept", "application/json");
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = detail::form_body({{"client_id", kGithubCopilotClientId},
                                    {"client_secret", *secret},
                                    {"grant_type", "refresh_token"},
                                    {"refresh_token", refresh_token}});
  std::string body = detail::github_body(std::move(request), kOperation, sensitive);
  AccessTokenResponse reply =
      detail::parse_reply(body, "Failed to parse GitHub refresh response", parse_access_token_response);
  // A reply can parse well and still hold an error instead of a token, so the token itself is
  // checked. Callers rely on this and dereference access_token without a test.
  if (!reply.access_token || core::text::is_blank(*reply.access_token)) {
    // Both are views into reply, which stays alive until the error has been built. The description
    // is preferred as the message, with the short error code in its place if there is none.
    std::optional<std::string_view> message, code;
    if (reply.error_description)
      message = *reply.error_description;
    else if (reply.error)
      message = *reply.error;
    if (reply.error) code = *reply.error;
    throw OAuthError(
        provider::ProviderError::stream_with_sensitive_values("github-copilot", kOperation, message, code, sensitive));
  }
  return reply;
}

OAuthCredentials refresh_github_copilot_token(std::string_view authority, std::string_view refresh_token,
                                              std::optional<std::string> previous_login) {
  // Refused before any request, since GitHub cannot renew anything without a token.
  if (core::text::is_blank(refresh_token)) throw OAuthError("No GitHub refresh token available for GitHub Copilot");
  // One normalized authority serves the refresh, the session exchange and the stored credentials,
  // so all three refer to the same GitHub host.
  std::string normalized = normalize_authority(authority);
  AccessTokenResponse reply = refresh_github_access_token(normalized, refresh_token);
  CopilotRuntimeSession session = exchange_github_token_for_copilot_session(normalized, *reply.access_token);
  return github_copilot_credentials(std::move(reply), session, normalized, std::string(refresh_token), previous_login);
}

// Refreshes, saves and returns the token to use for requests. An unknown provider and a failed
// refresh both give an empty result, and nothing is saved in either case.
std::optional<std::string> do_refresh(std::string_view provider, std::string_view refresh_token,
                                      std::string_view profile_id) {
  // Credentials are saved under the name that was passed in, except that "anthropic-oauth" is
  // stored as "anthropic", where try_refresh_sync looks for it.
  std::string save_under(provider);
  OAuthCredentials credentials;
  try {
    if (provider == "anthropic" || provider == "anthropic-oauth") {
      save_under = "anthropic";
      credentials = refresh_anthropic_token(refresh_token);
    } else if (provider == "openai" || provider == "openai-codex") {
      credentials = refresh_openai_codex_token(refresh_token);
    } else if (provider == "github-copilot") {
      std::string authority = login::github_copilot_domain().value_or(endpoints().github_host);
      // The login name is read from the stored profile beforehand, so that it can be handed on to
      // the new credentials.
      credentials = refresh_github_copilot_token(authority, refresh_token, stored_login(profile_id));
    } else {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    // A failed refresh is no credential; the caller words that itself.
    return std::nullopt;
  }
  // Kept apart from the refresh above, so an error while writing does not discard a token that was
  // already obtained.
  try {
    save_oauth_credentials_for_profile(save_under, profile_id, credentials);
  } catch (const std::exception&) {
    // The renewed token still serves this request.
  }
  if (provider == "github-copilot") {
    // Copilot requests use the session token kept in the extra data, not the GitHub token in
    // access, which is returned only if no session token is there.
    auto it = credentials.extra->find("copilot_token");
    if (it != credentials.extra->end() && it->is_string()) return it->get<std::string>();
  }
  return credentials.access;
}

}  // namespace tamsu::runtime::oauth

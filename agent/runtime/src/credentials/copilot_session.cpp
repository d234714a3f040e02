/*
 * Keeps the Copilot token of a stored GitHub sign-in usable. The cache lookup and the renewal meet
 * in the profile's extras: the renewal writes the token and expiry there under the keys the lookup
 * reads, so a successful save spares later requests an exchange.
 */
#include "copilot_session.hpp"

#include <nlohmann/json.hpp>

#include "credential_text.hpp"
#include "extras.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"

namespace tamsu::runtime::login {

std::optional<std::string> cached_copilot_token(const OAuthEntry& entry, std::int64_t now_ms) {
  auto token = extra_string(entry.extras, "copilot_token");
  auto expires = extra_integer(entry.extras, "copilot_expires_at");
  if (!token || !expires || core::text::is_blank(*token)) return std::nullopt;
  // With an expiry of 1,000,000 the token is returned at 699,999 but no longer at 700,000. The
  // saturating sum keeps a huge clock value from wrapping round and making an old token look
  // fresh.
  if (runtime::detail::saturating_add(now_ms, 300'000) >= *expires) return std::nullopt;
  return token;
}

std::string copilot_profile_authority(const OAuthEntry& entry) {
  if (auto domain = extra_string(entry.extras, "domain")) return *domain;
  if (auto domain = github_copilot_domain()) return *domain;
  return oauth::endpoints().github_host;
}

std::optional<oauth::CopilotRuntimeSession> renew_copilot_session(const AuthProfile& profile, const OAuthEntry& entry,
                                                                  const std::string& authority) {
  std::optional<oauth::CopilotRuntimeSession> session;
  try {
    session = oauth::exchange_github_token_for_copilot_session(authority, entry.access);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto known_login = extra_string(entry.extras, "login");
  if (!session->login) session->login = known_login;
  // Working on a copy of the stored extras lets keys the exchange does not set, such as
  // github_refresh_expires_at, survive the save.
  nlohmann::json extras = entry.extras->is_object() ? *entry.extras : nlohmann::json::object();
  oauth::put_copilot_session_extras(extras, *session, authority, known_login);
  try {
    // The GitHub tokens and their expiry go back unchanged, because the exchange renews only the
    // Copilot side.
    save_oauth_state_for_profile("github-copilot", profile.id, entry.access, entry.refresh, entry.expires,
                                 std::move(extras));
  } catch (const std::exception&) {
    // The fresh token still serves this request; the next one exchanges again.
  }
  return session;
}

}  // namespace tamsu::runtime::login

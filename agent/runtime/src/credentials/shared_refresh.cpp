/*
 * Refreshes one stored login under a lock shared between processes, so that two of them do not
 * spend the same refresh token at once. With the lock held it reads the store again: a token that
 * is already fresh is returned as it stands, otherwise the newest stored refresh token goes to
 * oauth::do_refresh, which tries to save the result before the lock goes out of scope.
 */
#include "tamsu/runtime/credentials/shared_refresh.hpp"

#include "copilot_session.hpp"
#include "credential_text.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/credentials/token_refresh.hpp"

namespace tamsu::runtime::login {

namespace {

constexpr std::int64_t kExpiryMarginMs = 60'000;

bool is_token_provider(std::string_view provider) {
  return provider == "anthropic" || provider == "anthropic-oauth" || provider == "openai" || provider == "openai-codex";
}

}  // namespace

std::optional<std::string> try_refresh_sync(std::string_view provider, std::string_view refresh_token,
                                            std::string_view profile_id) {
  auto lock = AuthRefreshLock::acquire(refresh_lock_path(auth_path()));
  if (!lock) return std::nullopt;

  // Another process may have renewed this very profile while we waited.
  std::string refresh(refresh_token);
  if (is_token_provider(provider) || provider == "github-copilot") {
    // Both Anthropic names share one key in the store, matching the name do_refresh saves under.
    std::string stored_under = provider == "anthropic-oauth" ? "anthropic" : std::string(provider);
    AuthStore store = load_auth();
    const AuthProfile* profile = stored_auth_profile_by_id(store, stored_under, profile_id);
    const OAuthEntry* entry = profile ? std::get_if<OAuthEntry>(&profile->entry) : nullptr;
    if (entry && profile->method == ProviderAuthMethod::OAuth) {
      std::int64_t now = core::now_ms();
      // With now at 1,000,000 an expiry of 1,060,000 is still refreshed, while 1,060,001 counts as
      // renewed.
      bool renewed =
          entry->expires > detail::saturating_add(now, kExpiryMarginMs) && !core::text::is_blank(entry->access);
      if (renewed && is_token_provider(provider)) return entry->access;
      if (renewed) {
        // A live Copilot entry never reaches do_refresh: its cached token is used, or a session is
        // renewed from the entry, and a failed renewal gives no token.
        if (auto cached = cached_copilot_token(*entry, now)) return cached;
        auto session = renew_copilot_session(*profile, *entry, copilot_profile_authority(*entry));
        if (session) return session->copilot_token;
        return std::nullopt;
      }
      // A refresh token rotated by another process replaces the one we read before waiting.
      if (!core::text::is_blank(entry->refresh)) refresh = entry->refresh;
    }
  }
  return oauth::do_refresh(provider, refresh, profile_id);
}

}  // namespace tamsu::runtime::login

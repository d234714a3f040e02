#pragma once
// The Copilot token of a stored GitHub sign-in: from the profile's cache, or
// through a fresh exchange stored back into that same profile. Shared by
// credential resolution and the refresh's re-read.

#include <cstdint>
#include <optional>
#include <string>

#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/copilot_sign_in.hpp"

namespace tamsu::runtime::login {

// The cached Copilot token while it has more than five minutes left.
std::optional<std::string> cached_copilot_token(const OAuthEntry& entry, std::int64_t now_ms);

// The GitHub authority of a Copilot profile: its "domain", else the configured
// domain, else the public GitHub host.
std::string copilot_profile_authority(const OAuthEntry& entry);

// Exchanges the profile's GitHub token for a Copilot session and stores it in
// the profile (a failure to store is ignored). The session's login falls back
// to the stored one, so the sign-in keeps its identity. None when the exchange fails.
std::optional<oauth::CopilotRuntimeSession> renew_copilot_session(const AuthProfile& profile, const OAuthEntry& entry,
                                                                  const std::string& authority);

}  // namespace tamsu::runtime::login

#pragma once
// Tells the cloud, once and on a best-effort basis, that this device went
// offline: called when the application exits for good (not for a restart).

#include <chrono>

namespace tamsu::desktop::cloud_account {

inline constexpr std::chrono::milliseconds kPresenceOfflineTimeout{1500};

// POSTs "/v1/cloud/presence/offline" with the stored session's token and
// waits at most `timeout` for the whole exchange. Every failure is written to
// standard error and swallowed; the token never is.
void publish_stored_offline_on_exit(std::chrono::milliseconds timeout = kPresenceOfflineTimeout);

}  // namespace tamsu::desktop::cloud_account

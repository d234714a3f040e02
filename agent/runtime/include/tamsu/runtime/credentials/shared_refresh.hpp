#pragma once
// Renewing a stored OAuth token when several processes share one credential
// file: a lock file beside it lets one process at a time refresh; a waiter
// re-reads the file after it gets the lock and takes a token another process
// renewed meanwhile instead of renewing it again.
//
// The lock file ".auth.json.refresh.lock" is created exclusively and holds
// "pid=… acquired_at_ms=…". Its creator keeps `flock` on it until it removes
// it. A waiter removes a file older than 120 s only when it can take that
// flock itself (its creator is gone) and the path still names that same file,
// so a live holder is never robbed and a file a waiter has just made is never
// deleted. Waiting gives up after 70 s. The refresh lock is always taken
// before the store's lock (auth_store.hpp).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "tamsu/core/fs/unique_fd.hpp"

namespace tamsu::runtime::login {

struct RefreshLockTiming {
  std::chrono::milliseconds give_up{70'000};
  std::chrono::seconds stale_after{120};
  std::chrono::milliseconds poll{100};
};

// The held lock: removes its file (when the path still names it) and closes it when dropped.
class AuthRefreshLock {
 public:
  // Waits for the lock at `lock_path` (its folder is created); none when the
  // wait gives up or the file cannot be created.
  static std::optional<AuthRefreshLock> acquire(const std::filesystem::path& lock_path,
                                                const RefreshLockTiming& timing = {});

  AuthRefreshLock(AuthRefreshLock&& other) noexcept;
  AuthRefreshLock& operator=(AuthRefreshLock&& other) noexcept;
  AuthRefreshLock(const AuthRefreshLock&) = delete;
  ~AuthRefreshLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  AuthRefreshLock(std::filesystem::path path, core::UniqueFd fd, dev_t device, ino_t inode);
  void release();
  std::filesystem::path path_;
  core::UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// ".{name}.refresh.lock" beside the credential file.
std::filesystem::path refresh_lock_path(const std::filesystem::path& auth_file);

// Renews the OAuth credential of the stored profile `profile_id` of the
// provider key ("anthropic", "anthropic-oauth", "openai", "openai-codex",
// "github-copilot") and returns the token requests should now carry (for
// Copilot the Copilot API token). Under the refresh lock it first re-reads
// that profile: a token renewed meanwhile is returned without a request, and
// the profile's current refresh token is the one sent. Failures give nothing.
std::optional<std::string> try_refresh_sync(std::string_view provider, std::string_view refresh_token,
                                            std::string_view profile_id);

}  // namespace tamsu::runtime::login

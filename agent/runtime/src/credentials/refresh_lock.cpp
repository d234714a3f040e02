#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "credential_text.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/file_lock.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/shared_refresh.hpp"

namespace tamsu::runtime::login {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A lock that cannot be taken for a reason other than its holder counts as not taken.
bool try_lock(const core::UniqueFd& fd) {
  try {
    return core::fs::try_lock_file(fd, core::fs::LockMode::Exclusive);
  } catch (const core::IoError&) {
    return false;
  }
}

bool wait_for_lock(const core::UniqueFd& fd) {
  try {
    core::fs::lock_file(fd, core::fs::LockMode::Exclusive);
    return true;
  } catch (const core::IoError&) {
    return false;
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the lock file at `path` when its creator is gone (its flock is free)
// and it was last changed more than `stale_after` ago. The age is read from
// the opened file, and the path must still name that file when it is removed,
// so a file another waiter has just created is never taken for the old one.
// Returns whether it removed the file.
bool remove_if_abandoned(const stdfs::path& path, std::chrono::seconds stale_after) {
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  bool removed = false;
  struct stat opened {};
  struct stat named {};
  if (try_lock(fd) && ::fstat(fd.get(), &opened) == 0) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto modified = std::chrono::seconds(opened.st_mtim.tv_sec) + std::chrono::nanoseconds(opened.st_mtim.tv_nsec);
    // A clock that runs backwards makes no file stale.
    bool stale = now > modified && now - modified > stale_after;
    if (stale && ::stat(path.c_str(), &named) == 0 && same_file(opened, named)) {
      removed = ::unlink(path.c_str()) == 0;
    }
  }
  return removed;
}

}  // namespace

stdfs::path refresh_lock_path(const stdfs::path& auth_file) { return auth_sibling_path(auth_file, ".refresh.lock"); }

std::optional<AuthRefreshLock> AuthRefreshLock::acquire(const stdfs::path& lock_path, const RefreshLockTiming& timing) {
  std::error_code ec;
  if (lock_path.has_parent_path()) {
    core::fs::create_private_directories(lock_path.parent_path(), ec);
    if (ec) return std::nullopt;
  }
  auto start = Clock::now();
  for (;;) {
    core::UniqueFd fd = core::fs::open_private_file(lock_path, O_WRONLY | O_EXCL);
    if (fd) {
      struct stat st {};
      // Only a waiter checking whether an old file is abandoned can hold this
      // flock, and only for a moment.
      if (!wait_for_lock(fd) || ::fstat(fd.get(), &st) != 0) {
        ::unlink(lock_path.c_str());
        return std::nullopt;
      }
      std::string line =
          "pid=" + std::to_string(::getpid()) + " acquired_at_ms=" + std::to_string(core::now_ms()) + "\n";
      // The content is for people looking at the folder; the lock holds without it.
      (void)!::write(fd.get(), line.data(), line.size());
      return AuthRefreshLock(lock_path, std::move(fd), st.st_dev, st.st_ino);
    }
    if (errno != EEXIST) return std::nullopt;
    if (remove_if_abandoned(lock_path, timing.stale_after)) continue;
    if (Clock::now() - start >= timing.give_up) return std::nullopt;
    std::this_thread::sleep_for(timing.poll);
  }
}

AuthRefreshLock::AuthRefreshLock(stdfs::path path, core::UniqueFd fd, dev_t device, ino_t inode)
    : path_(std::move(path)), fd_(std::move(fd)), device_(device), inode_(inode) {}

AuthRefreshLock::AuthRefreshLock(AuthRefreshLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), device_(other.device_), inode_(other.inode_) {}

AuthRefreshLock& AuthRefreshLock::operator=(AuthRefreshLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

AuthRefreshLock::~AuthRefreshLock() { release(); }

void AuthRefreshLock::release() {
  if (!fd_) return;
  // Still holding the flock: nobody can remove or replace the file meanwhile.
  struct stat named {};
  if (::stat(path_.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  fd_.reset();
}

}  // namespace tamsu::runtime::login

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "credential_text.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/shared_refresh.hpp"

namespace tamsu::runtime::login {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool lock_fd(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the lock file at `path` when its creator is gone (its flock is free)
// and it was last changed more than `stale_after` ago. The age is read from
// the opened file, and the path must still name that file when it is removed,
// so a file another waiter has just created is never taken for the old one.
// Returns whether it removed the file.
bool remove_if_abandoned(const stdfs::path& path, std::chrono::seconds stale_after) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat opened {};
  struct stat named {};
  if (lock_fd(fd, LOCK_EX | LOCK_NB) && ::fstat(fd, &opened) == 0) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto modified = std::chrono::seconds(opened.st_mtim.tv_sec) + std::chrono::nanoseconds(opened.st_mtim.tv_nsec);
    // A clock that runs backwards makes no file stale.
    bool stale = now > modified && now - modified > stale_after;
    if (stale && ::stat(path.c_str(), &named) == 0 && same_file(opened, named)) {
      removed = ::unlink(path.c_str()) == 0;
    }
  }
  ::close(fd);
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
    int fd = core::fs::open_private_file(lock_path, O_WRONLY | O_EXCL).release();
    if (fd >= 0) {
      struct stat st {};
      // Only a waiter checking whether an old file is abandoned can hold this
      // flock, and only for a moment.
      if (!lock_fd(fd, LOCK_EX) || ::fstat(fd, &st) != 0) {
        ::unlink(lock_path.c_str());
        ::close(fd);
        return std::nullopt;
      }
      std::string line =
          "pid=" + std::to_string(::getpid()) + " acquired_at_ms=" + std::to_string(detail::now_ms()) + "\n";
      // The content is for people looking at the folder; the lock holds without it.
      (void)!::write(fd, line.data(), line.size());
      return AuthRefreshLock(lock_path, fd, st.st_dev, st.st_ino);
    }
    if (errno != EEXIST) return std::nullopt;
    if (remove_if_abandoned(lock_path, timing.stale_after)) continue;
    if (Clock::now() - start >= timing.give_up) return std::nullopt;
    std::this_thread::sleep_for(timing.poll);
  }
}

AuthRefreshLock::AuthRefreshLock(stdfs::path path, int fd, dev_t device, ino_t inode)
    : path_(std::move(path)), fd_(fd), device_(device), inode_(inode) {}

AuthRefreshLock::AuthRefreshLock(AuthRefreshLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_) {}

AuthRefreshLock& AuthRefreshLock::operator=(AuthRefreshLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

AuthRefreshLock::~AuthRefreshLock() { release(); }

void AuthRefreshLock::release() {
  if (fd_ < 0) return;
  // Still holding the flock: nobody can remove or replace the file meanwhile.
  struct stat named {};
  if (::stat(path_.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tamsu::runtime::login

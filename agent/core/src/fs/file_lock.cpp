#include "tamsu/core/fs/file_lock.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "tamsu/core/error.hpp"

namespace tamsu::core::fs {

namespace {

int operation_of(LockMode mode) { return mode == LockMode::Shared ? LOCK_SH : LOCK_EX; }

// flock through interruptions: 0, or the errno that ended it.
int flock_retrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

void lock_file(const UniqueFd& fd, LockMode mode) {
  if (const int error = flock_retrying(fd.get(), operation_of(mode))) throw IoError::from_errno(error);
}

bool try_lock_file(const UniqueFd& fd, LockMode mode) {
  const int error = flock_retrying(fd.get(), operation_of(mode) | LOCK_NB);
  if (error == EWOULDBLOCK) return false;
  if (error != 0) throw IoError::from_errno(error);
  return true;
}

bool lock_file_within(const UniqueFd& fd, LockMode mode, std::chrono::steady_clock::duration limit,
                      std::chrono::steady_clock::duration poll) {
  // flock itself cannot time out; a blocked call woken by a signal would
  // need one per waiter, so the wait is a short poll instead.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (try_lock_file(fd, mode)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min(poll, deadline - now));
  }
}

}  // namespace tamsu::core::fs

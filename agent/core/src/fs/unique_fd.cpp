/*
 * Closes an owned descriptor silently on reset, while close() gives up ownership first and then
 * reports errors other than EINTR.
 */
#include "tamsu/core/fs/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "tamsu/core/error.hpp"

namespace tamsu::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw IoError::from_errno(errno);
}

}  // namespace tamsu::core

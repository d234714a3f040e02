#include "tamsu/core/fs/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "tamsu/core/error.hpp"

namespace tamsu::core::fs {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd, std::size_t stop_after, std::size_t expected) {
  std::string data;
  if (expected > 0) data.reserve(expected);
  char buffer[1 << 16];
  while (data.size() <= stop_after) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace tamsu::core::fs

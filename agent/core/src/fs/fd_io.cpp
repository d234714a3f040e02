/*
 * Transfers whole contents through descriptors, repeating calls that were interrupted or moved
 * only part of the data, with one write loop serving both the direct and the FileSystem variant.
 */
#include "tamsu/core/fs/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/file_system.hpp"

namespace tamsu::core::fs {

namespace {

template <class Write>
void write_all_with(Write&& write, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno, "write");
    }
    // Nothing written and no error: retrying would spin.
    if (n == 0) throw IoError(IoError::Kind::WriteZero, "failed to write whole buffer");
    // After a short write of 4096 out of 10000 bytes, the next round offers the remaining 5904.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_all(int fd, std::string_view data) {
  write_all_with([fd](const char* bytes, std::size_t size) { return ::write(fd, bytes, size); }, data);
}

void write_all(FileSystem& files, int fd, std::string_view data) {
  write_all_with([&files, fd](const char* bytes, std::size_t size) { return files.write(fd, bytes, size); }, data);
}

std::string read_all(int fd, std::size_t stop_after, std::size_t expected) {
  std::string data;
  if (expected > 0) data.reserve(expected);
  char buffer[1 << 16];
  // The limit is checked between reads, so the result can exceed it by up to one buffer. A result
  // longer than stop_after means the limit was passed; otherwise the end of the input was reached.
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

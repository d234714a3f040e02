/*
 * Turns paths and raw bytes into valid UTF-8 text for display and keys, and reads whole files
 * through POSIX calls.
 */
#include "extensions/util.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::cli::extensions::detail {

std::string lossy_utf8(std::string_view s) { return core::json::sanitize_utf8(s); }

std::string display(const Path& p) { return lossy_utf8(p.native()); }

std::string path_key(const Path& p) { return display(core::config::normalize_path(p)); }

std::string read_file_bytes(const Path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw core::IoError::from_errno(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives, so the same read is tried again.
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the read error is kept first.
      const int err = errno;
      ::close(fd);
      throw core::IoError::from_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tamsu::cli::extensions::detail

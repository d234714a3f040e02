/*
 * Opens regular files for reading and checks that what is read is UTF-8. Both open functions pass
 * their descriptor through checked_regular_file(), and read_utf8_file() joins opening with
 * read_utf8_fd(). Utf8Validator does the check piece by piece, carrying an unfinished character
 * from one chunk to the next.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tools::detail {

using core::IoError;

namespace {

// Takes over `fd`. The guard is set up before the other checks, so each throw after it closes the
// descriptor. The type is checked on the open descriptor, not on the path, so it holds for the
// very file that will be read.
core::UniqueFd checked_regular_file(int fd, struct stat* out) {
  if (fd < 0) throw IoError::from_errno(errno);
  core::UniqueFd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw IoError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) throw IoError::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) throw IoError(IoError::Kind::InvalidInput, "not a regular file");
  // O_NONBLOCK was needed for the open alone and is cleared for the reads; a failure to do so is
  // ignored.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (out) *out = st;
  return guard;
}

}  // namespace

// Non-blocking so that opening a FIFO without a writer cannot hang; the flag
// changes nothing for a regular file.
core::UniqueFd open_regular_file(const std::filesystem::path& path, struct stat* out) {
  return checked_regular_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), out);
}

core::UniqueFd open_regular_file_at(int dir_fd, const std::string& name, struct stat* out) {
  // With O_NOFOLLOW a link at `name` makes the open fail with ELOOP.
  return checked_regular_file(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW),
                              out);
}

// Once a chunk is invalid, every later call returns false. Between calls pending_ holds the first
// bytes of a character whose rest has not arrived.
bool Utf8Validator::feed(std::string_view chunk) {
  if (!valid_ || chunk.empty()) return valid_;
  if (pending_len_) {
    // Complete the character left open by the previous chunk.
    char joined[4];
    std::memcpy(joined, pending_, pending_len_);
    // Four bytes are enough for the longest UTF-8 character, so no more of the chunk is borrowed.
    const std::size_t take = std::min(sizeof joined - pending_len_, chunk.size());
    std::memcpy(joined + pending_len_, chunk.data(), take);
    const core::text::Utf8Scan scan = core::text::scan_utf8(std::string_view(joined, pending_len_ + take), 0);
    switch (scan.kind) {
      case core::text::Utf8Scan::Kind::Broken: return valid_ = false;
      case core::text::Utf8Scan::Kind::Truncated:
        // Still incomplete: the chunk was too short.
        std::memcpy(pending_, joined, pending_len_ + take);
        pending_len_ += take;
        return true;
      case core::text::Utf8Scan::Kind::Valid:
        // Drops just the bytes that completed the character. With C3 pending and the chunk A9 41,
        // the character is two bytes long, one of them was pending, so one is removed and 41 is
        // left for the scan below.
        chunk.remove_prefix(scan.length - pending_len_);
        pending_len_ = 0;
        break;
    }
  }
  std::size_t tail = 0;
  if (core::text::find_invalid_utf8(chunk, &tail) != std::string_view::npos) return valid_ = false;
  // `tail` is where an unfinished last character begins; the bytes from there on wait for the next
  // chunk.
  pending_len_ = chunk.size() - tail;
  std::memcpy(pending_, chunk.data() + tail, pending_len_);
  return true;
}

std::string read_utf8_file(const std::filesystem::path& path) {
  struct stat st;
  core::UniqueFd fd = open_regular_file(path, &st);
  return read_utf8_fd(fd, st);
}

std::string read_utf8_fd(const core::UniqueFd& fd, const struct stat& st) {
  std::string data = core::fs::read_all(fd.get(), std::numeric_limits<std::size_t>::max(),
                                        st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  if (!core::text::is_valid_utf8(data)) {
    throw IoError(IoError::Kind::InvalidData, std::string(kInvalidUtf8));
  }
  return data;
}

unsigned current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        // The value is octal, so "0022" gives 18. An unreadable value, like a missing file or
        // line, ends in the fallback below.
        return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

}  // namespace tamsu::tools::detail

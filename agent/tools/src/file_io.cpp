#include "file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"

namespace tamsu::tools::detail {

using core::IoError;

namespace {

core::UniqueFd checked_regular_file(int fd, struct stat* out) {
  if (fd < 0) throw IoError::from_errno(errno);
  core::UniqueFd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw IoError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) throw IoError::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) throw IoError(IoError::Kind::InvalidInput, "not a regular file");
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
  return checked_regular_file(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW),
                              out);
}

namespace {

// Length of the sequence starting with `c`, 0 when `c` cannot start one.
inline std::size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

inline bool valid_second(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return (b & 0xC0) == 0x80;
  }
}

}  // namespace

std::size_t find_invalid_utf8(std::string_view s, std::size_t* tail) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Runs of ASCII sixteen bytes at a time.
    while (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) {
      i += 16;
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = sequence_length(c);
    if (len == 0) return i;
    if (i + len > n) {
      // Cut short by the end: fine only while what is there is a valid start.
      for (std::size_t k = 1; i + k < n; ++k) {
        if (k == 1 ? !valid_second(c, p[i + 1]) : (p[i + k] & 0xC0) != 0x80) return i;
      }
      if (tail) {
        *tail = i;
        return std::string_view::npos;
      }
      return i;
    }
    if (!valid_second(c, p[i + 1])) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  if (tail) *tail = n;
  return std::string_view::npos;
}

bool Utf8Validator::feed(std::string_view chunk) {
  if (!valid_ || chunk.empty()) return valid_;
  if (pending_len_) {
    // Complete the character left open by the previous chunk.
    unsigned char buf[8];
    std::memcpy(buf, pending_, pending_len_);
    std::size_t need = sequence_length(pending_[0]);
    std::size_t take = std::min(need - pending_len_, chunk.size());
    std::memcpy(buf + pending_len_, chunk.data(), take);
    std::size_t have = pending_len_ + take;
    std::size_t tail = 0;
    std::string_view joined(reinterpret_cast<const char*>(buf), have);
    if (find_invalid_utf8(joined, &tail) != std::string_view::npos) return valid_ = false;
    if (tail != have) {
      // Still incomplete: the chunk was too short.
      std::memcpy(pending_, buf, have);
      pending_len_ = have;
      return true;
    }
    pending_len_ = 0;
    chunk.remove_prefix(take);
  }
  std::size_t tail = 0;
  if (find_invalid_utf8(chunk, &tail) != std::string_view::npos) return valid_ = false;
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
  if (find_invalid_utf8(data) != std::string_view::npos) {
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
        return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

}  // namespace tamsu::tools::detail

#pragma once
// File reading shared by the read and edit tools. Only regular files are
// opened for content: a FIFO or a device would block or never end.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tamsu/core/cancel.hpp"

namespace tamsu::tools::detail {

// An open descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a regular file for reading (following links). Throws core::IoError:
// the system's error, EISDIR for a folder, "not a regular file" for the rest.
Fd open_regular_file(const std::filesystem::path& path, struct stat* st = nullptr);
// The same for the entry `name` of an open folder; a link there is not followed.
Fd open_regular_file_at(int dir_fd, const std::string& name, struct stat* st = nullptr);

// Incremental UTF-8 check over consecutive chunks.
class Utf8Validator {
 public:
  // False once an invalid sequence was seen.
  bool feed(std::string_view chunk);
  // False when the input ended inside a character.
  bool finish() const { return valid_ && pending_len_ == 0; }

 private:
  bool valid_ = true;
  unsigned char pending_[4] = {};
  std::size_t pending_len_ = 0;
};

// Byte offset of the first invalid sequence, or npos when `s` is all valid
// UTF-8; an incomplete character at the very end is reported through `tail`
// (its start) instead when `tail` is given.
std::size_t find_invalid_utf8(std::string_view s, std::size_t* tail = nullptr);

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The whole file as UTF-8 text. Throws core::IoError (InvalidData with the
// text above when it is not UTF-8).
std::string read_utf8_file(const std::filesystem::path& path);
// The same for a file opened with open_regular_file(_at).
std::string read_utf8_fd(const Fd& fd, const struct stat& st);

// The umask of the process, read without changing it.
unsigned current_umask();

}  // namespace tamsu::tools::detail

#pragma once
// File reading shared by the read and edit tools. Only regular files are
// opened for content: a FIFO or a device would block or never end.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/fs/unique_fd.hpp"

namespace tamsu::tools::detail {

// Opens a regular file for reading (following links). Throws core::IoError:
// the system's error, EISDIR for a folder, "not a regular file" for the rest.
core::UniqueFd open_regular_file(const std::filesystem::path& path, struct stat* st = nullptr);
// The same for the entry `name` of an open folder; a link there is not followed.
core::UniqueFd open_regular_file_at(int dir_fd, const std::string& name, struct stat* st = nullptr);

// Incremental UTF-8 check over consecutive chunks.
class Utf8Validator {
 public:
  // False once an invalid sequence was seen.
  bool feed(std::string_view chunk);
  // False when the input ended inside a character.
  bool finish() const { return valid_ && pending_len_ == 0; }
  // No character is left open by the chunks so far: ASCII may follow
  // without a check.
  bool between_characters() const { return pending_len_ == 0; }

 private:
  bool valid_ = true;
  char pending_[4] = {};
  std::size_t pending_len_ = 0;
};

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The whole file as UTF-8 text. Throws core::IoError (InvalidData with the
// text above when it is not UTF-8).
std::string read_utf8_file(const std::filesystem::path& path);
// The same for a file opened with open_regular_file(_at).
std::string read_utf8_fd(const core::UniqueFd& fd, const struct stat& st);

// The umask of the process, read without changing it.
unsigned current_umask();

}  // namespace tamsu::tools::detail

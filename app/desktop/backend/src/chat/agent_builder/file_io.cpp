/*
 * Wraps POSIX and filesystem calls so that failures reach the builder as FileError with a readable
 * text. read_text builds on read_bytes, while exists reports any failure as plain false. No state
 * is kept between calls.
 */
#include "chat/agent_builder/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/atomic_file.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::chat::agent_builder::file_io {

std::string error_text(const std::error_code& ec) { return ec.message(); }

std::string read_bytes(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw FileError(std::system_category().message(errno));
  // A directory can be opened read-only, so it is turned away here. If fstat fails, the zeroed
  // `st` gives a size hint of 0 below.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) throw FileError(std::system_category().message(EISDIR));
  try {
    return core::fs::read_all(fd.get(), std::numeric_limits<std::size_t>::max(),
                              st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  } catch (const core::IoError& e) {
    throw FileError(e.message());
  }
}

std::string read_text(const std::filesystem::path& path) {
  std::string bytes = read_bytes(path);
  // One bad byte rejects the whole file; nothing is replaced or cut.
  if (!core::text::is_valid_utf8(bytes)) throw FileError("stream did not contain valid UTF-8");
  return bytes;
}

void replace_file(const std::filesystem::path& path, std::string_view bytes) {
  try {
    core::fs::write_file_atomically(path, bytes, {.keep_existing_mode = true});
  } catch (const core::IoError& e) {
    throw FileError(e.message());
  }
}

void create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  core::fs::create_private_directories(dir, ec);
  if (ec) throw FileError(error_text(ec));
}

std::vector<std::string> sorted_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) throw FileError(error_text(ec));
  // A failing increment makes the iterator equal to `end`, so the loop stops and the check after
  // it throws instead of returning half a list.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) throw FileError(error_text(ec));
  std::sort(names.begin(), names.end());
  return names;
}

// A dangling link, or a parent folder that may not be searched, also gives false.
bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tamsu::desktop::chat::agent_builder::file_io

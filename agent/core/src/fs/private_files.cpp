/*
 * Creates folders and files meant for their owner alone, using modes 0700 and 0600 at the moment
 * of creation. Folders and files that already exist keep their mode, except where
 * close_own_directory narrows a folder. Failures arrive as an error code, an exception or an
 * invalid descriptor, depending on the function.
 */
#include "tamsu/core/fs/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"

namespace tamsu::core::fs {

namespace stdfs = std::filesystem;

namespace {

bool is_folder(const stdfs::path& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void create_private_directories(const stdfs::path& dir, std::error_code& ec) noexcept {
  ec.clear();
  // The missing folders, deepest first; each is made after its parent.
  std::vector<stdfs::path> missing;
  // With only /a present, /a/b/c records /a/b/c and then /a/b, stops at /a, and the second loop
  // creates them in reverse. A relative path ends the walk when its parent becomes empty.
  for (stdfs::path at = dir; !at.empty();) {
    struct stat st;
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        ec.assign(ENOTDIR, std::generic_category());
        return;
      }
      break;
    }
    if (errno != ENOENT) {
      ec.assign(errno, std::generic_category());
      return;
    }
    missing.push_back(at);
    stdfs::path parent = at.parent_path();
    // The root is its own parent, so without this check the walk would not end.
    if (parent == at) break;
    at = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the same folder at the same time.
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    // is_folder calls stat, which may overwrite errno, so the mkdir error is saved first.
    const int error = errno;
    if (error == EEXIST && is_folder(*it)) continue;
    ec.assign(error, std::generic_category());
    return;
  }
}

void close_own_directory(const stdfs::path& dir) noexcept {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), 0700);
}

void create_private_directories(const stdfs::path& dir) {
  std::error_code ec;
  create_private_directories(dir, ec);
  if (ec) throw IoError::from_error_code(ec);
}

// The mode counts only when the call creates the file. On failure the descriptor is invalid and
// errno holds the reason.
UniqueFd open_private_file(const stdfs::path& path, int flags) {
  return UniqueFd(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600));
}

void write_private_file(const stdfs::path& path, std::string_view contents, int flags) {
  UniqueFd fd = open_private_file(path, O_WRONLY | flags);
  if (!fd) throw IoError::from_errno(errno);
  write_all(fd.get(), contents);
  fd.close();  // can report a deferred write error
}

}  // namespace tamsu::core::fs

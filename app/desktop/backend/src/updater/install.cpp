#include "tamsu/desktop/updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/desktop/updater/error.hpp"
#include "tamsu/desktop/updater/package.hpp"

namespace tamsu::desktop::updater {

namespace {

namespace fs = std::filesystem;

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool denied(int err) { return err == EACCES || err == EPERM || err == EROFS; }

[[noreturn]] void fail(int err, const char* step) {
  if (denied(err)) throw UpdateError(std::string(kManagedBySystem));
  throw UpdateError(std::string("The update could not be installed: ") + step + ": " + std::strerror(err));
}

void sync_folder(const fs::path& folder) {
  core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace

fs::path install_folder_of(const fs::path& program) {
  const fs::path folder = program.parent_path();
  if (program.filename() != kDesktopProgram || !regular_file(program) || !regular_file(folder / kTerminalProgram) ||
      folder.parent_path() == folder)
    throw UpdateError(std::string(kNotAPackageInstall));
  // Replacing the folder renames it in its parent and rewrites its "..".
  for (const fs::path& place : {folder, folder.parent_path()}) {
    if (::access(place.c_str(), W_OK | X_OK) != 0) fail(errno, "access");
  }
  return folder;
}

Staging::Staging(const fs::path& install) : install_(install) {
  std::string pattern = (install.parent_path() / ("." + install.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail(errno, "staging folder");
  folder_ = pattern;
  if (::mkdir(root().c_str(), 0755) != 0) fail(errno, "staging folder");
}

Staging::~Staging() {
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

void Staging::swap_in() {
  struct stat st {};
  if (::stat(install_.c_str(), &st) != 0) fail(errno, "install folder");
  // The new folder keeps the install folder's own permissions.
  if (::chmod(root().c_str(), st.st_mode & 07777) != 0) fail(errno, "permissions");
  sync_folder(root());
  if (::renameat2(AT_FDCWD, root().c_str(), AT_FDCWD, install_.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) fail(errno, "swap");
    // No exchange on this file system: aside, then in; the first step is
    // undone when the second fails, so the install folder is never missing
    // for longer than the two renames take.
    const fs::path previous = folder_ / "previous";
    if (::rename(install_.c_str(), previous.c_str()) != 0) fail(errno, "swap");
    if (::rename(root().c_str(), install_.c_str()) != 0) {
      const int err = errno;
      ::rename(previous.c_str(), install_.c_str());
      fail(err, "swap");
    }
  }
  sync_folder(install_.parent_path());
}

}  // namespace tamsu::desktop::updater

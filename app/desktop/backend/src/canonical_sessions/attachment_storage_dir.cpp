#include "tamsu/desktop/canonical_sessions/attachment_storage_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tamsu/core/env.hpp"
#include "tamsu/core/fs/private_files.hpp"

namespace tamsu::desktop::canonical_sessions {

namespace fs = std::filesystem;

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

Result<fs::path> private_temporary_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return Failure{ec.message()};
  fs::path dir = base / kTemporaryAttachmentFolderName;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Failure{system_text(errno)};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Failure{system_text(errno)};
  // A link, another user's folder or one others may write into could hand an
  // agent someone else's files, or take ours.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Failure{std::string(kAttachmentUnavailable)};
  }
  return dir;
}

}  // namespace

Result<fs::path> attachment_storage_dir() {
  const auto app_data = core::env::get("APP_DATA_DIR");
  if (!app_data) return private_temporary_folder();
  fs::path dir = fs::path(*app_data) / "tmp" / "attachments";
  std::error_code ec;
  core::fs::create_private_directories(dir, ec);
  if (ec) return Failure{ec.message()};
  // Received files are this user's alone; earlier versions left the folder open.
  core::fs::close_own_directory(dir);
  return dir;
}

}  // namespace tamsu::desktop::canonical_sessions

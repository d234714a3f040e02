/*
 * Picks a path in the storage folder for an attachment name, writes a whole attachment there in
 * one call, and passes that folder to the app as an allowed asset directory.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/desktop/shell/app.hpp"

// What needs the storage folder; the name rules are in names.cpp.

namespace tamsu::desktop::chat::attachments {

namespace fs = std::filesystem;

Checked<fs::path> unique_attachment_path(std::string_view name) {
  Checked<fs::path> folder = storage_folder();
  if (failure_of(folder)) return folder;
  return unique_attachment_path_in(std::get<fs::path>(folder), name);
}

Checked<DesktopStoredChatAttachment> store_chat_attachment_bytes(std::string_view name, std::string_view bytes) {
  Checked<fs::path> target = unique_attachment_path(name);
  if (const std::string* failure = failure_of(target)) return Sentence{*failure};
  const fs::path& path = std::get<fs::path>(target);
  // O_TRUNC drops whatever the file held before. The UniqueFd closes the descriptor on the early
  // returns below.
  core::UniqueFd fd = core::fs::open_private_file(path, O_WRONLY | O_TRUNC);
  if (!fd) return Sentence{system_error_text(errno)};
  if (std::optional<std::string> failed = write_all_to(fd.get(), bytes)) return Sentence{*failed};
  // Some write errors surface only at close, so the result is checked before the file is described
  // as stored. release() gives up ownership first; otherwise the destructor would close the same
  // descriptor again.
  if (::close(fd.release()) != 0) return Sentence{system_error_text(errno)};
  return stored_chat_attachment_from_path(path.native());
}

std::optional<std::string> allow_attachment_asset_scope(shell::App& app) {
  Checked<fs::path> folder = storage_folder();
  if (const std::string* failure = failure_of(folder)) return *failure;
  return app.allow_asset_directory(std::get<fs::path>(folder));
}

}  // namespace tamsu::desktop::chat::attachments

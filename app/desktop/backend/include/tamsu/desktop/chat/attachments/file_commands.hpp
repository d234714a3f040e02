#pragma once
// Attachment files in and out: bytes stored as a new attachment, a picked
// file described where it lies, an attachment's bytes read back, and a copy
// into the download folder that never replaces a file there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/chat/models.hpp"
#include "tamsu/desktop/checked.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::chat::attachments {

// The path of a fresh storage file holding `bytes`.
Checked<std::string> store_attachment(std::string_view name, std::string_view bytes);
// The record of `path` in place, named by `name` (else the path's own name).
Checked<DesktopStoredChatAttachment> store_attachment_path(std::string_view path,
                                                           const std::optional<std::string>& name);
Checked<std::string> read_attachment(std::string_view path);
// The path of the copy in the download folder.
Checked<std::string> download_attachment(std::string_view path, const std::optional<std::string>& name);

// The name a copy of `canonical` gets: `name` when not blank, else the
// file's own name when UTF-8, else "attachment.bin" (not yet made safe).
std::string chosen_copy_name(const std::filesystem::path& canonical, const std::optional<std::string>& name);

// Copies the content and the read and write bits of `source` (never execute,
// set-id or sticky bits) into `target`, which is created exclusively (an
// existing file is never replaced): errno on failure, EEXIST when the name is
// taken.
int copy_into_new_file(const std::filesystem::path& source, const std::filesystem::path& target);
// The same into `target` created or truncated.
int copy_over_file(const std::filesystem::path& source, const std::filesystem::path& target);
// The content only into `target` created or truncated, which only this user
// may read (0600), for a copy the desktop keeps.
int copy_over_private_file(const std::filesystem::path& source, const std::filesystem::path& target);

void register_file_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::chat::attachments

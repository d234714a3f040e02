#pragma once
// The folder where stored chat attachments live, and from which an observing
// agent may read attached images.
//
// Received files are this user's alone: the folder is 0700 (as are the
// parents made on the way) and what goes in it 0600. With APP_DATA_DIR set
// (whatever its value) it is "tmp/attachments" beneath it, created with its
// missing parents. Otherwise it is
// "tamsu-desktop-attachments" in the system's temporary folder, which every
// local user can write to: that folder is created 0700 and counts only when it
// is a real folder (not a link), owned by this user and writable by nobody
// else, so another user's folder is never trusted or written.

#include <filesystem>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::desktop::canonical_sessions {

inline constexpr std::string_view kTemporaryAttachmentFolderName = "tamsu-desktop-attachments";
// The answer when the shared temporary folder cannot be trusted.
inline constexpr std::string_view kAttachmentUnavailable =
    "The attachment changed or is unavailable. Refresh its reference before retrying.";

// The storage folder, created when missing; the system error's text when it
// cannot be made, the unavailable sentence when the temporary one is not ours.
Result<std::filesystem::path> attachment_storage_dir();

}  // namespace tamsu::desktop::canonical_sessions

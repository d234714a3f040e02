/*
 * Turns the canonical-session lookup of the attachment directory into a Checked path, carrying its
 * error text over as a Sentence.
 */
#include "tamsu/desktop/canonical_sessions/attachment_storage_dir.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"

namespace tamsu::desktop::chat::attachments {

Checked<std::filesystem::path> storage_folder() {
  auto folder = canonical_sessions::attachment_storage_dir();
  if (!folder) return Sentence{folder.error()};
  return *folder;
}

}  // namespace tamsu::desktop::chat::attachments

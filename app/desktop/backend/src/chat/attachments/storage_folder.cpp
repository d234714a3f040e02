#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/desktop/chat/attachments/storage_dir.hpp"

namespace tamsu::desktop::chat::attachments {

Checked<std::filesystem::path> storage_folder() {
  auto folder = attachment_storage_dir();
  if (!folder) return Sentence{folder.error()};
  return *folder;
}

}  // namespace tamsu::desktop::chat::attachments

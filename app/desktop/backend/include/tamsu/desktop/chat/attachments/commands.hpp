#pragma once
// Every attachment command registered at once, with the dialogs and the
// cloud transfer settings they work with (tests pass fakes and short limits).

#include "tamsu/desktop/chat/attachments/cloud_cache.hpp"
#include "tamsu/desktop/chat/attachments/cloud_upload/commands.hpp"
#include "tamsu/desktop/chat/attachments/dialogs.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::chat::attachments {

struct AttachmentServices {
  AttachmentDialogs& dialogs;
  cloud_upload::UploadOptions upload{};
  DownloadOptions download{};
};

void register_commands(shell::CommandRegistry& registry, AttachmentServices services);
// With the native dialogs and the product's limits.
void register_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::chat::attachments

/*
 * Builds the attachment feature's command table by passing one registry to each command group in
 * turn, along with the service that group needs.
 */
#include "tamsu/desktop/chat/attachments/commands.hpp"

#include "tamsu/desktop/chat/attachments/file_commands.hpp"
#include "tamsu/desktop/chat/attachments/live_photos.hpp"
#include "tamsu/desktop/chat/attachments/stream.hpp"

namespace tamsu::desktop::chat::attachments {

void register_commands(shell::CommandRegistry& registry, AttachmentServices services) {
  register_file_commands(registry);
  stream::register_stream_commands(registry);
  // The dialog handlers keep a reference to this object, so it has to outlive the registry.
  register_dialog_commands(registry, services.dialogs);
  cloud_upload::register_upload_commands(registry, services.upload);
  register_cloud_cache_commands(registry, services.download);
  live_photos::register_live_photo_commands(registry);
}

// Uses the platform's own dialogs and leaves the other services at their defaults.
void register_commands(shell::CommandRegistry& registry) {
  register_commands(registry, AttachmentServices{native_attachment_dialogs()});
}

}  // namespace tamsu::desktop::chat::attachments

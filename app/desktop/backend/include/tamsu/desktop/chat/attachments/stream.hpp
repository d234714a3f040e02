#pragma once
// Upload streams: the interface sends a file in chunks that are written
// straight into a new storage file. One process-wide table maps stream ids
// to open streams behind one mutex; an exception that escapes while the lock
// is held makes the table unusable for the rest of the process (every stream
// command then answers "Attachment stream state is unavailable.").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/desktop/chat/attachments/poisoning_mutex.hpp"
#include "tamsu/desktop/chat/models.hpp"
#include "tamsu/desktop/checked.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::chat::attachments::stream {

struct AttachmentStream {
  std::filesystem::path path;
  std::uint64_t bytes_written = 0;
  core::UniqueFd file;
};

class StreamTable {
 public:
  // `max_bytes`: the most one stream may hold (tests choose a small one).
  explicit StreamTable(std::uint64_t max_bytes = 2'147'483'648) : max_bytes_(max_bytes) {}

  // The id (32 lower-case hex digits) of a stream into a fresh storage file.
  Checked<std::string> start(std::string_view name);
  Checked<std::monostate> append(std::string_view stream_id, std::string_view bytes);
  Checked<DesktopStoredChatAttachment> finish(std::string_view stream_id);
  Checked<std::monostate> cancel(std::string_view stream_id);

  // The table's lock; tests inject a fault through its `while_locked`.
  PoisoningMutex mutex;

 private:
  std::uint64_t max_bytes_;
  std::map<std::string, AttachmentStream, std::less<>> streams_;
};

// The process's table.
StreamTable& streams();

Checked<std::string> desktop_chat_attachment_stream_start(std::string_view name);
Checked<std::monostate> desktop_chat_attachment_stream_append(std::string_view stream_id, std::string_view bytes);
Checked<DesktopStoredChatAttachment> desktop_chat_attachment_stream_finish(std::string_view stream_id);
Checked<std::monostate> desktop_chat_attachment_stream_cancel(std::string_view stream_id);
// Deletes a regular file below the storage folder, and nothing else.
Checked<std::monostate> desktop_chat_discard_attachment(std::string_view path);

void register_stream_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::chat::attachments::stream

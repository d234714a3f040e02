#pragma once
// The attachments of observed messages: their references (with the version
// of the message content they belong to), the read of one attached image
// from the attachment storage folder, and the safe read of a stored file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/json/tree.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/tools/types/session_observation.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::session_observation::media {

inline constexpr std::string_view kAttachmentIdPrefix = "local-image:";
// Larger files are not read into memory.
inline constexpr std::uint64_t kMaxAttachmentFileBytes = 32ull * 1024 * 1024;

struct MessageMetadata {
  std::string content_json;                                         // "{}" for a message without content
  core::json::Tree attachments = core::json::Tree::empty_object();  // always an array once read
};

// The canonical path of `local_path` when it names a regular file inside the
// attachment storage folder (links resolved first) of at most
// kMaxAttachmentFileBytes; none otherwise.
std::optional<std::filesystem::path> stored_attachment_path(const std::string& local_path);

// The whole file when it is a regular file (not a link) inside the attachment
// storage folder and at most kMaxAttachmentFileBytes; none otherwise.
std::optional<std::string> read_stored_attachment(const std::string& local_path);

// "The attachment changed or is unavailable. Refresh its reference before retrying."
std::string unavailable();
// The content version: the first 8 bytes of the SHA-256 of the content text,
// big-endian with the top bit cleared; 0 counts as 1. Any change of the
// content changes it (but for a 2^-63 chance).
std::int64_t version(std::string_view content_json);

// No such message, or a database failure: the unavailable sentence.
Result<MessageMetadata> metadata(session::sqlite::Connection& conn, std::string_view session_id,
                                 std::string_view message_id);
Result<std::vector<tools::SessionAttachmentReference>> references(session::sqlite::Connection& conn,
                                                                  std::string_view session_id,
                                                                  std::string_view message_id);
// The "attachment" mode: the message (as a messages read) with the image.
Result<tools::ReadSessionResponse> read(session::sqlite::Connection& conn, const tools::ReadSessionRequest& request);

}  // namespace tamsu::desktop::canonical_sessions::session_observation::media

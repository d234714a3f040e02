#pragma once
// One cloud upload from start to end: the file's size and time, progress
// events to every window, the resume of an interrupted upload of the same
// unchanged file (its record in the storage folder), else a new upload; then
// one pass over the file that hashes every byte and sends the parts the
// server lacks, at most four at a time, and the finish with the file's SHA-256.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/desktop/chat/attachments/cloud_upload/http.hpp"

namespace tamsu::desktop::shell {
class App;
}

namespace tamsu::desktop::chat::attachments::cloud_upload {

inline constexpr std::string_view kProgressEvent = "cloud-attachment-upload-progress";
inline constexpr std::uint64_t kMaxPartBytes = 67'108'864;  // 64 MiB
inline constexpr std::size_t kPartsInFlight = 4;

struct UploadResumeRecord {
  std::string attachment_id;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_at_ms = 0;
  bool operator==(const UploadResumeRecord&) const = default;
};

std::string to_json_text(const UploadResumeRecord& record);
// Throws core::json::ReadError.
UploadResumeRecord read_resume_record(std::string_view text);

// Milliseconds since 1970 of the file's modification time; 0 before 1970.
std::uint64_t modified_at_ms(const struct stat& metadata);

// storage folder / "upload-{sha256 of the path}.json".
Checked<std::filesystem::path> resume_record_path(const std::filesystem::path& canonical_path);
// The record when it matches the file's size and time.
std::optional<UploadResumeRecord> load_resume_record(const std::filesystem::path& canonical_path,
                                                     std::uint64_t size_bytes, std::uint64_t modified_ms);
void remove_resume_record(const std::filesystem::path& canonical_path);

void emit_progress(shell::App& app, std::string_view request_id, std::string_view phase, std::uint64_t uploaded_bytes,
                   std::uint64_t total_bytes);

struct UploadRun {
  shell::App* app = nullptr;
  std::string request_id;
  std::filesystem::path path;  // canonical
  std::optional<std::string> content_type;
  http::Endpoint endpoint;
  core::CancellationToken cancel;
  http::RetryWait retry_wait{};  // the part retries' waits (tests measure them)
};

asio::awaitable<Checked<DesktopCloudAttachmentUploadResult>> run_upload(UploadRun run);

}  // namespace tamsu::desktop::chat::attachments::cloud_upload

#pragma once
// The client side of the cloud's multipart attachment upload: one shared
// HTTP client, the five requests (start, status, part, finish, abort), their
// response records, the part retries and the sentences of failed answers.
//
// Every request carries the session's bearer token (the client never logs
// headers) and watches the upload's cancellation token until the response
// head has arrived; a cancelled request fails with "Upload cancelled.". The
// functions block: callers run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/cancel.hpp"
#include "tamsu/desktop/checked.hpp"

namespace tamsu::core::http {
class HttpClient;
class HttpResponse;
}  // namespace tamsu::core::http

namespace tamsu::core::json {
class Value;
class Writer;
}  // namespace tamsu::core::json

namespace tamsu::desktop::chat::attachments::cloud_upload {

inline constexpr std::string_view kUploadCancelled = "Upload cancelled.";

struct DesktopCloudAttachmentUploadResult {
  std::string attachment_id;
  std::string object_key;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> content_type;
  std::optional<std::string> sha256_hex;
  std::optional<std::string> finalized_at;
  bool operator==(const DesktopCloudAttachmentUploadResult&) const = default;
};

void write_json(core::json::Writer& w, const DesktopCloudAttachmentUploadResult& v);

namespace http {

struct MultipartInitiateResponse {
  std::string attachment_id;
  std::uint64_t chunk_size_bytes = 0;
};

struct MultipartPart {
  std::uint32_t part_number = 0;
  std::uint64_t size_bytes = 0;
};

struct MultipartStatusResponse {
  std::string attachment_id;
  std::string status;
  std::uint64_t chunk_size_bytes = 0;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  std::vector<MultipartPart> uploaded_parts;
  std::string object_key;
  std::optional<std::string> content_type;
  std::optional<std::string> sha256_hex;
  std::optional<std::string> finalized_at;

  // The result of an upload the server reports "completed"; nothing otherwise.
  std::optional<DesktopCloudAttachmentUploadResult> completed_result() const;
};

// Strict readers (duplicate keys, integer ranges); throw core::json::ReadError.
MultipartInitiateResponse read_initiate_response(const core::json::Value& v);
MultipartStatusResponse read_status_response(const core::json::Value& v);
DesktopCloudAttachmentUploadResult read_upload_result(const core::json::Value& v);

// The process's upload client: 15 s to connect, 600 s for a whole request,
// no redirects followed.
const core::http::HttpClient& http_client();

// Where the requests go and as whom.
struct Endpoint {
  std::string origin;  // "scheme://host[:port]"
  std::string token;
};

// The wait between part attempts; false when the token fired first.
using RetryWait = std::function<bool(std::chrono::milliseconds, const core::CancellationToken&)>;

Checked<MultipartInitiateResponse> initiate_upload(const Endpoint& endpoint, std::uint64_t size_bytes,
                                                   const std::optional<std::string>& content_type,
                                                   const core::CancellationToken& cancel);
// Nothing when the server knows no such upload (404).
Checked<std::optional<MultipartStatusResponse>> load_server_status(const Endpoint& endpoint,
                                                                   std::string_view attachment_id,
                                                                   const core::CancellationToken& cancel);
// The part's length once the server took it; up to three attempts, the
// retryable ones (no answer, 408, 429, 5xx) after 250 and 500 ms.
Checked<std::uint64_t> upload_part(const Endpoint& endpoint, std::string_view attachment_id, std::uint32_t part_number,
                                   std::shared_ptr<const std::string> bytes, const core::CancellationToken& cancel,
                                   const RetryWait& wait = {});
Checked<DesktopCloudAttachmentUploadResult> complete_upload(const Endpoint& endpoint, std::string_view attachment_id,
                                                            std::string_view sha256_hex,
                                                            const core::CancellationToken& cancel);
// Every outcome is ignored; not cancellable.
void cancel_server_upload(const Endpoint& endpoint, std::string_view attachment_id);

// The server's "message" text, else "{label} ({code} {reason})".
std::string response_error(std::string_view label, core::http::HttpResponse& response);

}  // namespace http
}  // namespace tamsu::desktop::chat::attachments::cloud_upload

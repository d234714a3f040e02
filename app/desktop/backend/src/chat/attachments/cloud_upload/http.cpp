/*
 * Talks to the cloud attachment API: starts a multipart upload, asks how far it is, sends parts,
 * finishes it or drops it, and reads the JSON answers into records. The calls block their thread,
 * so the run makes them from pool jobs. Apart from the drop, which reports nothing, they return a
 * value or a sentence describing the failure. Requests that can be cancelled pass through send,
 * where a cancel acts until the response head arrives. The initiate call yields the attachment id
 * that the others need, and sending a part is the one call that retries.
 */
#include "tamsu/desktop/chat/attachments/cloud_upload/http.hpp"

#include <limits>

#include "tamsu/core/http/client.hpp"
#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/core/json/nullable.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/tools/web/client.hpp"

namespace tamsu::desktop::chat::attachments::cloud_upload {

namespace json = core::json;
using core::CancellationToken;
using core::http::HttpErrorKind;
using core::http::HttpRequest;
using core::http::HttpResponse;

namespace {

std::optional<std::string> optional_string(const json::Value& v) { return json::read_optional(v, json::read_string); }

}  // namespace

// Uses the same six keys that read_upload_result takes from the server, so a completion answer
// reaches the caller in the same shape.
void write_json(json::Writer& w, const DesktopCloudAttachmentUploadResult& v) {
  w.begin_object().key("attachmentId").string(v.attachment_id).key("objectKey").string(v.object_key);
  json::nullable(w, "sizeBytes", v.size_bytes);
  json::nullable(w, "contentType", v.content_type);
  json::nullable(w, "sha256Hex", v.sha256_hex);
  json::nullable(w, "finalizedAt", v.finalized_at);
  w.end_object();
}

namespace http {

// Gives nothing for a status other than "completed", so callers compare the status before they
// dereference the result.
std::optional<DesktopCloudAttachmentUploadResult> MultipartStatusResponse::completed_result() const {
  if (status != "completed") return std::nullopt;
  DesktopCloudAttachmentUploadResult result;
  result.attachment_id = attachment_id;
  result.object_key = object_key;
  // The server's total is unsigned and the result's size is signed. A total above the signed
  // maximum leaves the size empty instead of turning it negative.
  if (total_size_bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    result.size_bytes = static_cast<std::int64_t>(total_size_bytes);
  }
  result.content_type = content_type;
  result.sha256_hex = sha256_hex;
  result.finalized_at = finalized_at;
  return result;
}

// The chunk size is taken as it comes, zero included; run_upload checks its range before dividing
// by it. A ReadError thrown here becomes a sentence in read_record.
MultipartInitiateResponse read_initiate_response(const json::Value& v) {
  MultipartInitiateResponse r;
  json::read_struct(
      v, "MultipartInitiateResponse",
      {
          {"attachmentId", json::Required, [&](const json::Value& x) { r.attachment_id = json::read_string(x); }},
          {"chunkSizeBytes", json::Required, [&](const json::Value& x) { r.chunk_size_bytes = json::read_u64(x); }},
      });
  return r;
}

namespace {

// The part number has the same 32-bit type as the numbers run_upload gives its parts, which count
// from 1.
MultipartPart read_part(const json::Value& v) {
  MultipartPart p;
  json::read_struct(
      v, "MultipartPart",
      {
          {"partNumber", json::Required, [&](const json::Value& x) { p.part_number = json::read_u32(x); }},
          {"sizeBytes", json::Required, [&](const json::Value& x) { p.size_bytes = json::read_u64(x); }},
      });
  return p;
}

}  // namespace

// The status stays plain text, so a state this code does not know still parses and is dealt with
// by run_upload. Whether the uploaded bytes agree with the parts is checked there too.
MultipartStatusResponse read_status_response(const json::Value& v) {
  MultipartStatusResponse r;
  json::read_struct(
      v, "MultipartStatusResponse",
      {
          {"attachmentId", json::Required, [&](const json::Value& x) { r.attachment_id = json::read_string(x); }},
          {"status", json::Required, [&](const json::Value& x) { r.status = json::read_string(x); }},
          {"chunkSizeBytes", json::Required, [&](const json::Value& x) { r.chunk_size_bytes = json::read_u64(x); }},
          {"totalSizeBytes", json::Required, [&](const json::Value& x) { r.total_size_bytes = json::read_u64(x); }},
          {"uploadedBytes", json::Required, [&](const json::Value& x) { r.uploaded_bytes = json::read_u64(x); }},
          {"uploadedParts", json::Required,
           [&](const json::Value& x) { r.uploaded_parts = json::read_seq(x, read_part); }},
          {"objectKey", json::Required, [&](const json::Value& x) { r.object_key = json::read_string(x); }},
          {"contentType", json::Optional, [&](const json::Value& x) { r.content_type = optional_string(x); }},
          {"sha256Hex", json::Optional, [&](const json::Value& x) { r.sha256_hex = optional_string(x); }},
          {"finalizedAt", json::Optional, [&](const json::Value& x) { r.finalized_at = optional_string(x); }},
      });
  return r;
}

DesktopCloudAttachmentUploadResult read_upload_result(const json::Value& v) {
  DesktopCloudAttachmentUploadResult r;
  json::read_struct(
      v, "DesktopCloudAttachmentUploadResult",
      {
          {"attachmentId", json::Required, [&](const json::Value& x) { r.attachment_id = json::read_string(x); }},
          {"objectKey", json::Required, [&](const json::Value& x) { r.object_key = json::read_string(x); }},
          {"sizeBytes", json::Optional,
           [&](const json::Value& x) { r.size_bytes = json::read_optional(x, json::read_i64); }},
          {"contentType", json::Optional, [&](const json::Value& x) { r.content_type = optional_string(x); }},
          {"sha256Hex", json::Optional, [&](const json::Value& x) { r.sha256_hex = optional_string(x); }},
          {"finalizedAt", json::Optional, [&](const json::Value& x) { r.finalized_at = optional_string(x); }},
      });
  return r;
}

const core::http::HttpClient& http_client() {
  // Built on the first call and then shared by all uploads in the process. The language makes this
  // initialisation safe between threads, and if it throws, the next call tries again.
  static const auto* client = [] {
    core::http::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    try {
      return new core::http::HttpClient(options);
    } catch (const std::exception&) {
      throw std::logic_error("build attachment upload client");
    }
  }();
  return *client;
}

namespace {

// Common base of the API requests. The token goes into a header, so the endpoint's origin must
// have been checked before it gets here.
HttpRequest request(const Endpoint& endpoint, std::string method, std::string path) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = endpoint.origin + path;
  r.headers.add("Authorization", "Bearer " + endpoint.token);
  // The ten minutes apply to one request. A retried part builds a new request and so gets the full
  // time again.
  r.total_timeout = std::chrono::seconds(600);
  // Redirects are not followed, so the bearer token stays with the chosen origin. A 3xx answer
  // falls outside the 200 to 299 range and is reported as a failure.
  r.redirects = core::http::RedirectPolicy::None;
  return r;
}

HttpRequest json_request(const Endpoint& endpoint, std::string method, std::string path, std::string body) {
  HttpRequest r = request(endpoint, std::move(method), std::move(path));
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// The id comes from a server answer or a saved record, so it is encoded before it becomes a path
// segment. Id "a1" with "/parts/3" gives "/v1/cloud/attachments/a1/parts/3".
std::string attachment_path(std::string_view id, std::string_view rest) {
  return "/v1/cloud/attachments/" + core::http::percent_encode(id) + std::string(rest);
}

// The response once its head arrived, or why there is none. The upload's
// token is watched only until then, so a cancel never cuts a body being read.
struct Sent {
  // When send returns, exactly one of the three is set. Callers test cancelled, then error, and
  // after that may dereference the response.
  std::optional<HttpResponse> response;
  std::optional<core::http::HttpError> error;
  bool cancelled = false;
};

Sent send(HttpRequest req, const CancellationToken& cancel) {
  Sent out;
  // A token that has already fired ends the call before a request goes out.
  if (cancel.is_cancelled()) {
    out.cancelled = true;
    return out;
  }
  // The client watches this second token instead of the caller's. The registration links the two
  // for the length of the inner block, and leaving the block cuts the link before the body is
  // read.
  CancellationToken head;
  {
    core::CancelRegistration linked = cancel.on_cancel([head] { head.cancel(); });
    core::http::SendResult result = http_client().send(std::move(req), head);
    // Asked before the result is looked at, so a cancel that races with the arriving head wins and
    // the response is dropped.
    if (head.is_cancelled()) {
      out.cancelled = true;
      return out;
    }
    if (result) {
      out.response.emplace(result.take_response());
    } else {
      out.error = result.error();
    }
  }
  return out;
}

// The whole body as text, or the client's error text.
Checked<std::string> read_all(HttpResponse& response) {
  std::string body;
  // Returning true asks for the next piece. If the transfer breaks off midway, the text gathered
  // so far is discarded and the error is returned.
  auto failed = response.read_body([&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (failed) return Sentence{failed->message()};
  return body;
}

// Puts the same prefix before a body that could not be received and one that could not be parsed
// or lacks a required field. The reader reports bad fields by throwing ReadError; other exceptions
// pass through.
template <class T, class Read>
Checked<T> read_record(HttpResponse& response, std::string_view invalid_prefix, Read read) {
  Checked<std::string> body = read_all(response);
  if (const std::string* failure = failure_of(body)) return Sentence{std::string(invalid_prefix) + *failure};
  try {
    return read(json::parse(std::get<std::string>(body)));
  } catch (const json::ReadError& e) {
    return Sentence{std::string(invalid_prefix) + e.what()};
  }
}

// Timeouts, rate limits and server errors may pass with time. Other statuses, such as 400 or 403,
// would meet the same answer again, so the part fails at once.
bool is_retryable(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

}  // namespace

// Prefers the server's own words: a body of {"message":"Quota reached"} yields just "Quota
// reached", without the label. A body that cannot be read, is not JSON or has no string under that
// key falls back to the label and the status. Reading uses up the response body.
std::string response_error(std::string_view label, HttpResponse& response) {
  Checked<std::string> body = read_all(response);
  if (const std::string* text = std::get_if<std::string>(&body)) {
    try {
      json::Value v = json::parse(*text);
      if (v.is_object()) {
        if (const json::Value* message = v.find("message"); message != nullptr && message->is_string()) {
          return message->as_string();
        }
      }
    } catch (const json::ReadError&) {
    }
  }
  return std::string(label) + " (" + tools::web::status_with_reason(response.status()) + ")";
}

// A cancel after the head has arrived does not stop the answer from being read, so the new
// attachment id still reaches the caller, who needs it to save the resume record or drop the
// upload.
Checked<MultipartInitiateResponse> initiate_upload(const Endpoint& endpoint, std::uint64_t size_bytes,
                                                   const std::optional<std::string>& content_type,
                                                   const CancellationToken& cancel) {
  constexpr std::string_view kLabel = "Unable to start attachment upload";
  std::string body;
  json::Writer w(body);
  // The contentType key is written in both cases, with null when the type is unknown.
  w.begin_object().key("sizeBytes").u64(size_bytes).key("contentType");
  if (content_type) {
    w.string(*content_type);
  } else {
    w.null();
  }
  w.end_object();
  Sent sent = send(json_request(endpoint, "POST", "/v1/cloud/attachments/multipart/initiate", std::move(body)), cancel);
  if (sent.cancelled) return Sentence{std::string(kUploadCancelled)};
  if (sent.error) return Sentence{std::string(kLabel) + ": " + sent.error->message()};
  HttpResponse& response = *sent.response;
  if (response.status() < 200 || response.status() > 299) return Sentence{response_error(kLabel, response)};
  return read_record<MultipartInitiateResponse>(response,
                                                "Invalid attachment upload response: ", read_initiate_response);
}

// Has three outcomes: a sentence when the request failed, an empty optional when the server does
// not know the id, and otherwise the status. The run stops on the first, starts a new upload on
// the second and decides by state on the third.
Checked<std::optional<MultipartStatusResponse>> load_server_status(const Endpoint& endpoint,
                                                                   std::string_view attachment_id,
                                                                   const CancellationToken& cancel) {
  constexpr std::string_view kLabel = "Unable to resume attachment upload";
  Sent sent = send(request(endpoint, "GET", attachment_path(attachment_id, "/multipart")), cancel);
  if (sent.cancelled) return Sentence{std::string(kUploadCancelled)};
  if (sent.error) return Sentence{std::string(kLabel) + ": " + sent.error->message()};
  HttpResponse& response = *sent.response;
  // Tested before the general status check, which would turn it into a failure and keep a file
  // with an outdated record from uploading afresh.
  if (response.status() == 404) return std::optional<MultipartStatusResponse>();
  if (response.status() < 200 || response.status() > 299) return Sentence{response_error(kLabel, response)};
  auto status =
      read_record<MultipartStatusResponse>(response, "Invalid attachment upload status: ", read_status_response);
  if (const std::string* failure = failure_of(status)) return Sentence{*failure};
  return std::optional<MultipartStatusResponse>(std::get<MultipartStatusResponse>(std::move(status)));
}

// Sends one part with up to three attempts, all to the same part number. Success returns the
// length of the local buffer, not a figure from the server, and the run adds it to its byte count.
Checked<std::uint64_t> upload_part(const Endpoint& endpoint, std::string_view attachment_id, std::uint32_t part_number,
                                   std::shared_ptr<const std::string> bytes, const CancellationToken& cancel,
                                   const RetryWait& wait) {
  constexpr std::string_view kLabel = "Unable to upload attachment part";
  const std::string path = attachment_path(attachment_id, "/parts/" + std::to_string(part_number));
  // Holds the latest failure, so after three attempts the caller hears about the last one.
  std::string remembered;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (cancel.is_cancelled()) return Sentence{std::string(kUploadCancelled)};
    HttpRequest req = request(endpoint, "PUT", path);
    // The buffer is shared with the request rather than copied, so retries send the same bytes.
    // Nobody may change it until this call returns.
    req.shared_body = bytes;
    Sent sent = send(std::move(req), cancel);
    if (sent.cancelled) return Sentence{std::string(kUploadCancelled)};
    if (sent.error) {
      remembered = std::string(kLabel) + ": " + sent.error->message();
    } else {
      HttpResponse& response = *sent.response;
      const int status = response.status();
      if (status >= 200 && status <= 299) return static_cast<std::uint64_t>(bytes->size());
      remembered = response_error(kLabel, response);
      if (!is_retryable(status)) return Sentence{remembered};
    }
    // No pause follows the third attempt, as nothing is left to wait for.
    if (attempt == 2) break;
    // Doubles per attempt: 250 ms after the first and 500 ms after the second.
    const std::chrono::milliseconds pause(250 << attempt);
    // A wait supplied by the caller replaces the sleep. A false result from either means the token
    // fired during the pause.
    const bool waited = wait ? wait(pause, cancel) : core::sleep_for(pause, cancel);
    if (!waited) return Sentence{std::string(kUploadCancelled)};
  }
  return Sentence{remembered};
}

// The hash covers the whole file, not one part. The request is sent once; if it fails, the resume
// record lets a later run ask the server what became of the upload.
Checked<DesktopCloudAttachmentUploadResult> complete_upload(const Endpoint& endpoint, std::string_view attachment_id,
                                                            std::string_view sha256_hex,
                                                            const CancellationToken& cancel) {
  constexpr std::string_view kLabel = "Unable to finish attachment upload";
  std::string body;
  json::Writer(body).begin_object().key("sha256Hex").string(sha256_hex).end_object();
  Sent sent =
      send(json_request(endpoint, "POST", attachment_path(attachment_id, "/multipart"), std::move(body)), cancel);
  if (sent.cancelled) return Sentence{std::string(kUploadCancelled)};
  if (sent.error) return Sentence{std::string(kLabel) + ": " + sent.error->message()};
  HttpResponse& response = *sent.response;
  if (response.status() < 200 || response.status() > 299) return Sentence{response_error(kLabel, response)};
  return read_record<DesktopCloudAttachmentUploadResult>(
      response, "Invalid attachment completion response: ", read_upload_result);
}

void cancel_server_upload(const Endpoint& endpoint, std::string_view attachment_id) {
  // A fresh token that nothing cancels. This call often follows a cancel, and the upload's own
  // token, already fired, would stop the request.
  CancellationToken never;
  core::http::SendResult result =
      http_client().send(request(endpoint, "DELETE", attachment_path(attachment_id, "/multipart")), never);
  if (result) {
    // Drains the answer and drops it. Neither the status nor a transfer error is passed on, so the
    // caller cannot tell whether the server gave up the upload.
    result.response().read_body([](std::string_view) { return true; });
  }
}

}  // namespace http
}  // namespace tamsu::desktop::chat::attachments::cloud_upload

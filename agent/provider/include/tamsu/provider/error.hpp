#pragma once
// How a provider request fails: a refused request (non-2xx status), a failure
// of the HTTP client, a failure reported inside a response stream, a
// cancellation, or anything else. Each error knows whether trying again may
// help, how long the server asked to wait, and a display text that has been
// redacted and bounded (see redaction.hpp).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::core {
class TamsuError;
namespace http {
class HttpError;
class HttpResponse;
}  // namespace http
}  // namespace tamsu::core

namespace tamsu::provider {

inline constexpr std::size_t kMaxMessageBytes = 512;
inline constexpr std::size_t kMaxCodeBytes = 128;
inline constexpr std::size_t kMaxErrorBodyBytes = 16384;
inline constexpr std::uint32_t kErrorBodyDeadlineMs = 2000;

// The layout of a provider's JSON error body.
enum class ErrorEnvelope { OpenAi, Anthropic, Google, OAuth };

enum class ProviderTransportKind { Timeout, Connect, ResponseBody, Request };

// What the HTTP client reported; `from_transport` maps it to a kind and text.
enum class TransportFailure {
  Timeout,   // connect or read time-out
  Connect,   // the connection could not be made
  Send,      // sending the request failed
  ReadBody,  // reading the response body failed
  Other,     // building the request, redirects, decoding, protocol upgrade
};

struct ProviderHttpError {
  std::string provider;
  std::string operation;
  std::uint16_t status = 0;
  std::string url;  // already sanitized
  std::optional<std::string> content_type;
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> request_id;
  std::optional<std::string> cf_ray;
  std::optional<std::uint64_t> retry_after_ms;
  bool body_truncated = false;
  bool cloudflare_block = false;
  std::optional<std::string> hint;

  // "unexpected status 429 Too Many Requests: msg, url: u[, cf-ray: r][, request id: i][. hint]"
  std::string display() const;
  // The hint sanitized; an empty result removes the hint.
  ProviderHttpError with_hint(std::string_view hint) const;
  bool operator==(const ProviderHttpError&) const = default;
};

struct ProviderTransportError {
  std::string provider;
  std::string operation;
  ProviderTransportKind kind = ProviderTransportKind::Request;
  std::string message;
  std::string url;
  bool retryable = false;
  bool operator==(const ProviderTransportError&) const = default;
};

struct ProviderStreamError {
  std::string provider;
  std::string operation;
  std::string message;
  std::optional<std::string> code;
  bool retryable = false;
  std::optional<std::uint64_t> retry_after_ms;
  bool operator==(const ProviderStreamError&) const = default;
};

struct ProviderCancelled {
  bool operator==(const ProviderCancelled&) const = default;
};

struct ProviderOtherError {
  std::string message;
  bool retryable = false;
  bool operator==(const ProviderOtherError&) const = default;
};

class ProviderError {
 public:
  using Payload = std::variant<ProviderHttpError, ProviderTransportError, ProviderStreamError, ProviderCancelled,
                               ProviderOtherError>;

  ProviderError(Payload payload) : payload_(std::move(payload)) {}

  static ProviderError from_transport(std::string_view provider, std::string_view operation, std::string_view url,
                                      TransportFailure failure);
  // From the HTTP client's error; a cancelled transfer gives the Cancelled error.
  static ProviderError from_transport(std::string_view provider, std::string_view operation, std::string_view url,
                                      const core::http::HttpError& error);
  static ProviderError stream_with_sensitive_values(std::string_view provider, std::string_view operation,
                                                    std::optional<std::string_view> message,
                                                    std::optional<std::string_view> code,
                                                    std::span<const std::string> sensitive_values);
  static ProviderError other(std::string_view message, bool retryable);
  static ProviderError cancelled() { return ProviderError(ProviderCancelled{}); }

  const Payload& payload() const { return payload_; }
  Payload& payload() { return payload_; }
  const ProviderHttpError* http() const { return std::get_if<ProviderHttpError>(&payload_); }
  const ProviderStreamError* stream() const { return std::get_if<ProviderStreamError>(&payload_); }
  bool is_cancelled() const { return std::holds_alternative<ProviderCancelled>(payload_); }

  bool is_retryable() const;
  // The server-requested delay of an Http or Stream error.
  std::optional<std::uint64_t> retry_after_ms() const;
  std::string display() const;
  // Variant name and fields by name, for logs.
  std::string debug() const;
  // The core error's provider case holding the display text.
  core::TamsuError to_tamsu_error() const;

  bool operator==(const ProviderError&) const = default;

 private:
  Payload payload_;
};

// The standard reason phrase, or none.
std::optional<std::string_view> status_reason(std::uint16_t status);
bool is_retryable_status(std::uint16_t status);

enum class Retryability { Yes, No, Unknown };
Retryability retryability_for_error_code(std::string_view code);
bool is_retryable_error_message(std::string_view message);

// Response headers as the HTTP client hands them over: name and value pairs in
// arrival order; names compare without regard to ASCII case.
using HeaderPairs = std::span<const std::pair<std::string, std::string>>;

std::optional<std::string_view> first_header(HeaderPairs headers, std::string_view name);
std::optional<std::string> bounded_header(HeaderPairs headers, std::string_view name);
std::optional<std::string> bounded_content_type(HeaderPairs headers);
std::optional<std::string> request_id(HeaderPairs headers);

// Delays in milliseconds.
std::optional<std::uint64_t> retry_after_ms(HeaderPairs headers);
std::optional<std::uint64_t> extract_retry_delay_ms(std::string_view message);
std::optional<std::uint64_t> parse_duration_literal_ms(std::string_view text);
std::optional<std::uint64_t> google_retry_delay_ms(const nlohmann::json& body);
std::optional<std::uint64_t> provider_retry_delay_ms(ErrorEnvelope style, std::string_view body);
// Seconds until an RFC 9110 HTTP-date, from `now_unix_ms`; none for a date not in the future.
std::optional<std::uint64_t> http_date_delay_ms(std::string_view date, std::int64_t now_unix_ms);

struct EnvelopeFields {
  std::optional<std::string> message;
  std::optional<std::string> code;
};
EnvelopeFields parse_provider_envelope_with_sensitive_values(ErrorEnvelope style, std::string_view body,
                                                             std::span<const std::string> sensitive_values);
// The value at a path of one or two keys: a string's text or a number's JSON text.
std::optional<std::string> scalar_at(const nlohmann::json& value, std::initializer_list<std::string_view> path);

// What an error response delivered, read within the bounds of an error body.
struct ErrorResponse {
  std::uint16_t status = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most kMaxErrorBodyBytes
  bool body_truncated = false;
};

// Builds the Http error from a response whose body has been read already.
ProviderError http_error_from_response(const ErrorResponse& response, std::string_view provider,
                                       std::string_view operation, ErrorEnvelope style,
                                       std::span<const std::string> sensitive_values);

// Reads the body of a refused response (at most kMaxErrorBodyBytes within
// kErrorBodyDeadlineMs; an HTML body is not read at all) and builds its Http error.
ProviderError unexpected_response_with_sensitive_values(core::http::HttpResponse& response, std::string_view provider,
                                                        std::string_view operation, ErrorEnvelope style,
                                                        std::span<const std::string> sensitive_values);

}  // namespace tamsu::provider

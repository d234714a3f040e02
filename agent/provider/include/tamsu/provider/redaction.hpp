#pragma once
// Redaction and bounding of every outside text that enters a provider error:
// the request's own secrets, secret-looking words, URL credentials and
// queries, IP addresses, HTML pages and control characters are removed, and
// each text is cut to a byte limit on a character boundary.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsu::provider {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kRedactedIp = "[redacted ip]";
inline constexpr std::string_view kRedactedUrl = "<redacted url>";

inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr std::size_t kMaxHtmlProbeBytes = 1024;
inline constexpr std::size_t kMaxHeaderBytes = 128;

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string truncate_to_bytes(std::string_view text, std::size_t limit);

std::string sanitize_user_text_with_sensitive_values(std::string_view text, std::size_t limit,
                                                     std::span<const std::string> sensitive_values);
std::string sanitize_user_text(std::string_view text, std::size_t limit);
// The value sanitized at 128 bytes, or `fallback` when nothing is left.
std::string sanitize_metadata(std::string_view value, std::string_view fallback);
// One word of a message: IP addresses, URL credentials and queries, and
// assignments of keys or tokens are replaced.
std::string sanitize_message_token(std::string_view word);
// "<redacted url>" unless the text is an absolute URL; else the URL without
// user information, query and fragment, at most 2048 bytes.
std::string sanitize_url_str(std::string_view url);

bool looks_like_html(std::string_view body, std::optional<std::string_view> content_type = std::nullopt);

// The rules applied to a response header's first value (absent when the
// header is missing): printable ASCII only, trimmed, restricted characters,
// at most 128 bytes, and dropped whole when redaction would change it.
std::optional<std::string> bounded_header_value(std::optional<std::string_view> first_value);
// The same for a Content-Type value: space and tab allowed, no redaction test.
std::optional<std::string> bounded_content_type_value(std::optional<std::string_view> first_value);

// Header names tried for a request id, in order.
inline constexpr std::string_view kRequestIdHeaders[] = {"x-request-id", "x-oai-request-id", "request-id",
                                                         "x-github-request-id", "x-goog-request-id"};

}  // namespace tamsu::provider

#pragma once
// Plumbing the provider clients share: their HTTP client, the send through
// the retry loop, JSON text of request bodies, small JSON readers and the
// readers that cut a streamed body into lines or event blocks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/core/http/sse.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8_decoder.hpp"
#include "tamsu/provider/error.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::provider::detail {

// 30 s to connect, 300 s for the next piece of a response; a client with
// default settings when that cannot be built.
core::http::HttpClient make_provider_http_client();

// `text` without every trailing "/".
std::string_view trim_trailing_slashes(std::string_view text);

// Compact JSON text, object keys in byte order.
std::string json_text(const nlohmann::json& value);

// Parses JSON text from a peer or a stored message; a discarded value when it
// is not JSON or nests as deep as the record reader refuses
// (core::json::kMaxNestingDepth): copying or writing such a value recurses
// once per level, so a peer's deeply nested payload would otherwise exhaust
// the stack.
nlohmann::json parse_json_payload(std::string_view text);

// A member of an object, or null when `value` is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// The member's text when it is a string.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key);
// A non-negative integer, else 0.
std::uint64_t u64_or_zero(const nlohmann::json* value);
// Sets `count` when `value` is a non-negative integer; leaves it otherwise.
void take_count(std::optional<std::uint64_t>& count, const nlohmann::json* value);

// Appends the caller's extra headers after the fixed ones, in map order.
void add_extra_headers(core::http::HttpHeaders& headers, const std::map<std::string, std::string>& extra);

struct ExchangeSpec {
  std::string url;
  core::http::HttpHeaders headers;
  // Sent as it is by every attempt, never copied: a long conversation's body is held once.
  std::shared_ptr<const std::string> body;
  std::string operation;  // e.g. "messages"
  ErrorEnvelope envelope = ErrorEnvelope::OpenAi;
  // Applied to the error of a refused request (the Copilot hints).
  std::function<ProviderError(ProviderError)> adjust_http_error;
};

using ExchangeResult = std::variant<core::http::HttpResponse, ProviderError>;

// POSTs the body through the retry loop, a fresh request per attempt; a
// status from 200 to 299 is the success.
ExchangeResult post_with_retry(const core::http::HttpClient& client, const ExchangeSpec& spec,
                               const RequestOptions& options, std::span<const std::string> sensitive_values);

// Cuts decoded body text into lines at line feeds; each line trimmed of white
// space at both ends. A line longer than the cap fails the reader.
class BodyLineReader {
 public:
  void feed(std::string_view bytes);
  void finish();
  // The next trimmed line; none when more data is needed.
  std::optional<std::string_view> next();
  bool failed() const { return lines_.failed(); }

 private:
  core::text::Utf8Decoder decoder_;
  core::http::LineSplitter lines_;
};

// Cuts decoded body text into event blocks, each closed by the first "\n\n"
// or "\r\n\r\n"; the text of an unclosed block waits for more data.
class BodyBlockReader {
 public:
  void feed(std::string_view bytes);
  // The next complete block (without its separator); none when more data is needed.
  std::optional<std::string> next();
  // A block grew past the cap without being closed.
  bool failed() const { return failed_; }

 private:
  core::text::Utf8Decoder decoder_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool failed_ = false;
};

// The answer of a stream whose framing ended cleanly before the protocol's
// own end mark (a finish reason, a closing event): it is incomplete, and is
// retried as a dropped connection is.
ProviderError cut_off_answer(std::string_view provider, std::string_view operation);
// Stop, after the cut-off error unless the stream reached its end mark.
void end_stream(const EventSender& events, bool reached_end_mark, std::string_view provider,
                std::string_view operation);

// Reads the body as event blocks and hands each to `handle` until it returns
// true (the stream is over). The end of the body, a read failure or a block
// past the cap end the stream with Stop, after an Error event where it failed
// (not when the read was cancelled); at the end of the body, `reached_end_mark`
// tells whether the answer was whole.
void pump_event_blocks(core::http::HttpResponse& response, const RequestOptions& options, std::string_view operation,
                       const std::string& url, const EventSender& events,
                       const std::function<bool(std::string_view)>& handle,
                       const std::function<bool()>& reached_end_mark);

// Splits a block at line feeds; `strip_all_cr` removes every carriage return
// at a line's end, otherwise one.
std::vector<std::string_view> block_lines(std::string_view block, bool strip_all_cr);

// The tool-call id part before the first "|".
std::string_view call_id_part(std::string_view id);

}  // namespace tamsu::provider::detail

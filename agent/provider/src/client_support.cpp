/*
 * Sends a provider request through the retry loop and turns the streamed answer into events.
 * post_with_retry yields either a 2xx response or a ProviderError. pump_event_blocks then reads
 * that response piece by piece, lets BodyBlockReader cut it into blocks and passes each to the
 * caller's handler. The readers keep state between pieces, so one reader serves one body and must
 * be fed in order. The JSON helpers report absent or mistyped data as null, empty or zero and do
 * not throw for it.
 */
#include "client_support.hpp"

#include <chrono>
#include <stdexcept>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/retry.hpp"

namespace tamsu::provider::detail {

core::http::HttpClient make_provider_http_client() {
  core::http::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.read_timeout = std::chrono::seconds(300);
  try {
    return core::http::HttpClient(options);
  } catch (const std::exception&) {
    // The timeouts set above do not apply to this client. If its constructor throws as well, that
    // exception reaches the caller.
    return core::http::HttpClient();
  }
}

// The result is a view into the caller's text: "host/v1//" gives "host/v1", and text made only of
// slashes gives an empty view.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string json_text(const nlohmann::json& value) { return core::json::to_text(value); }

nlohmann::json parse_json_payload(std::string_view text) {
  // One pass over the brackets outside strings; cheap beside the parse itself.
  if (core::json::nests_as_deep_as(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // With exceptions switched off, malformed or empty text gives a discarded value, so callers must
  // test is_discarded() before they use the result.
  return nlohmann::json::parse(text, nullptr, false);
}

// The pointer leads into `value` and is valid only while that object lives unchanged. A member
// that is present but holds JSON null gives a non-null pointer.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
  const auto* m = member(value, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

std::uint64_t u64_or_zero(const nlohmann::json* value) {
  std::optional<std::uint64_t> count;
  take_count(count, value);
  return count.value_or(0);
}

// Leaving `count` alone on bad input lets a caller keep an earlier figure. A number written as
// 12.0 is a float in JSON and is not taken.
void take_count(std::optional<std::uint64_t>& count, const nlohmann::json* value) {
  if (!value) return;
  // Unsigned has to be tested first, because is_number_integer() is true for unsigned values too.
  // A count above the int64 range would turn negative in the second branch and be dropped.
  if (value->is_number_unsigned()) {
    count = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    count = static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
}

void add_extra_headers(core::http::HttpHeaders& headers, const std::map<std::string, std::string>& extra) {
  for (const auto& [name, value] : extra) headers.add(name, value);
}

ExchangeResult post_with_retry(const core::http::HttpClient& client, const ExchangeSpec& spec,
                               const RequestOptions& options, std::span<const std::string> sensitive_values) {
  auto attempt = [&]() -> ExchangeResult {
    core::http::HttpRequest request;
    request.method = "POST";
    request.url = spec.url;
    request.headers = spec.headers;
    // Shares the pointer, so a further attempt does not duplicate the body, while the rest of the
    // request is built anew because send() consumes it.
    request.shared_body = spec.body;
    auto sent = client.send(std::move(request), options.cancel);
    if (!sent.ok()) return ProviderError::from_transport(options.provider, spec.operation, spec.url, sent.error());
    auto response = sent.take_response();
    if (response.status() >= 200 && response.status() <= 299) return ExchangeResult(std::move(response));
    ProviderError error = unexpected_response_with_sensitive_values(response, options.provider, spec.operation,
                                                                    spec.envelope, sensitive_values);
    // Runs before the error leaves the attempt, so the retry loop gets the adjusted error and not
    // the first one.
    if (spec.adjust_http_error) error = spec.adjust_http_error(std::move(error));
    return error;
  };
  return with_retry(retry_settings(options), options.cancel, options.on_retry, attempt);
}

void BodyLineReader::feed(std::string_view bytes) { lines_.feed(decoder_.decode(bytes)); }

void BodyLineReader::finish() { lines_.feed(decoder_.finish()); }

// A line of white space alone comes back as an engaged but empty view; callers must test the
// optional, not the text, to learn whether more data is needed.
std::optional<std::string_view> BodyLineReader::next() {
  auto line = lines_.next_line();
  if (!line) return std::nullopt;
  return core::text::trim(*line);
}

void BodyBlockReader::feed(std::string_view bytes) { buffer_.append(decoder_.decode(bytes)); }

std::optional<std::string> BodyBlockReader::next() {
  // Failure is final: nothing resets failed_, and later calls return nothing even if more data is
  // fed.
  if (failed_) return std::nullopt;
  // Resume a little before where the last search stopped: a separator may
  // straddle two pieces.
  std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
  // The longest separator has four characters, so up to three may already be here. With
  // "abc\r\n\r" scanned_ becomes 6; when "\n" arrives the search starts at 3 and finds the
  // separator there.
  std::size_t lf = buffer_.find("\n\n", from);
  std::size_t crlf = buffer_.find("\r\n\r\n", from);
  if (lf == std::string::npos && crlf == std::string::npos) {
    scanned_ = buffer_.size();
    // Checked only when no separator is found, so a large buffer of closed blocks does not fail.
    if (buffer_.size() > core::http::kDefaultMaxSseLine) failed_ = true;
    return std::nullopt;
  }
  std::size_t at, len;
  // The earlier separator wins. In "a\n\nb\r\n\r\n" lf is 1 and crlf is 4, so the block is "a" and
  // "b\r\n\r\n" stays in the buffer.
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
    at = crlf, len = 4;
  } else {
    at = lf, len = 2;
  }
  std::string block = buffer_.substr(0, at);
  buffer_.erase(0, at + len);
  // The rest has moved to the front and may already hold a whole block; an old offset could skip
  // its separator.
  scanned_ = 0;
  return block;
}

// The views point into `block`, which must outlive them. An empty block gives one empty line, and
// "a\n" gives "a" and an empty line.
std::vector<std::string_view> block_lines(std::string_view block, bool strip_all_cr) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = block.find('\n', start);
    std::string_view line = block.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (strip_all_cr) {
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

// "a|b" gives "a", an id without a bar comes back whole, and one that starts with a bar gives an
// empty view.
std::string_view call_id_part(std::string_view id) {
  auto bar = id.find('|');
  return bar == std::string_view::npos ? id : id.substr(0, bar);
}

ProviderError cut_off_answer(std::string_view provider, std::string_view operation) {
  ProviderError error = ProviderError::stream_with_sensitive_values(
      provider, operation, "The model's answer was cut off before it ended.", std::nullopt, {});
  // Set by hand because the factory judges by code and wording: there is no code here, and the
  // message has none of the retryable keywords, so it would say false.
  std::get<ProviderStreamError>(error.payload()).retryable = true;
  return error;
}

void end_stream(const EventSender& events, bool reached_end_mark, std::string_view provider,
                std::string_view operation) {
  if (!reached_end_mark) events.send(events::Error{cut_off_answer(provider, operation)});
  events.send(events::Stop{});
}

void pump_event_blocks(core::http::HttpResponse& response, const RequestOptions& options, std::string_view operation,
                       const std::string& url, const EventSender& events,
                       const std::function<bool(std::string_view)>& handle,
                       const std::function<bool()>& reached_end_mark) {
  BodyBlockReader blocks;
  for (;;) {
    auto chunk = response.read();
    if (chunk.is_error()) {
      // Cancellation may show in the read error or only in the caller's token, so both are checked
      // before an Error is sent.
      if (!chunk.error->is_cancelled() && !options.cancel.is_cancelled()) {
        events.send(events::Error{ProviderError::from_transport(options.provider, operation, url, *chunk.error)});
      }
      events.send(events::Stop{});
      return;
    }
    if (chunk.is_end()) {
      end_stream(events, reached_end_mark(), options.provider, operation);
      return;
    }
    blocks.feed(chunk.data);
    while (auto block = blocks.next()) {
      // No Stop is sent on this path, so a handler that returns true must have seen to the closing
      // events itself.
      if (handle(*block)) return;
    }
    if (blocks.failed()) {
      // Reported as ReadBody, which from_transport marks retryable. Blocks closed before the
      // oversized one have already been handled.
      events.send(
          events::Error{ProviderError::from_transport(options.provider, operation, url, TransportFailure::ReadBody)});
      events.send(events::Stop{});
      return;
    }
  }
}

}  // namespace tamsu::provider::detail

#pragma once
// Reading server-sent events from a streamed body.
//
// `LineSplitter` cuts decoded text into lines at line feeds (a carriage return
// before the line feed is dropped, so CRLF and LF streams read alike). A line
// that grows past its cap without a line feed fails the splitter instead of
// growing memory without bound.
//
// `SseReader` sits on top: it decodes raw body bytes as UTF-8 and assembles
// events from their `event`, `data`, `id` and `retry` fields; comment lines
// (starting with ":") and unknown fields are ignored, several data lines join
// with line feeds, and a blank line dispatches the event.
//
// The splitter is a pull reader over borrowed text: feed a piece, then take
// lines until none is left, then feed the next piece. The event reader owns
// everything it keeps between calls: it reads a piece's lines as it is fed
// and queues the complete events, so the caller may reuse or free the bytes
// as soon as feed() returns, whether or not the events were taken.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/core/text/utf8_decoder.hpp"

namespace tamsu::core::http {

// Generous enough for any real event (a large tool call's arguments), small
// enough that a peer cannot make us hold gigabytes.
inline constexpr std::size_t kDefaultMaxSseLine = 8 * 1024 * 1024;

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kDefaultMaxSseLine) : max_line_(max_line) {}

  // Hands over the next piece of text; it must stay valid until next_line()
  // has returned nothing. Text of an earlier piece that was not taken yet is
  // kept in front of it.
  void feed(std::string_view text);
  // Copies the untaken rest of the current piece, so its storage may change.
  void keep_input();
  // The next complete line, valid until the next call of next_line() or
  // feed(). Nothing when the piece is used up or the splitter failed.
  std::optional<std::string_view> next_line();
  // The end of the text: the unterminated rest, if any, as a last line.
  std::optional<std::string_view> take_rest();

  bool failed() const { return failed_; }
  std::size_t max_line() const { return max_line_; }
  std::uint64_t bytes_copied() const { return bytes_copied_; }

 private:
  std::size_t max_line_;
  std::string_view input_;
  std::string backlog_;  // owns input_ when a piece had to be kept
  std::string carry_;
  bool carry_returned_ = false;
  bool failed_ = false;
  std::uint64_t bytes_copied_ = 0;
};

struct SseEvent {
  std::string event;  // the event type; empty when none was given ("message")
  std::string data;   // data lines joined by line feeds
  std::string id;     // the last event id in force
};

class SseReader {
 public:
  explicit SseReader(std::size_t max_line = kDefaultMaxSseLine) : lines_(max_line), max_line_(max_line) {}

  // Hands over the next piece of raw body bytes (any split, also inside a
  // character); they are not used after the call.
  void feed(std::string_view bytes);
  // The end of the body. An event without its closing blank line is dropped,
  // as the event-stream format requires; complete events stay to be taken.
  void finish();

  // Moves the next complete event into `out` and returns true; false when
  // more input is needed or no event is left.
  bool next(SseEvent& out);

  // Set when a line or an event's data grew past the cap; the stream must be
  // treated as broken. Events completed before that point can still be taken.
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  // The reconnection time the server asked for with a retry field.
  std::optional<std::uint64_t> retry_ms() const { return retry_ms_; }

  // Bytes copied while decoding, splitting and assembling (for measurements).
  std::uint64_t bytes_copied() const;

 private:
  void fail(std::string message);
  // Reads every complete line the splitter holds, queueing the events.
  void read_lines();
  // Handles one line; true when it completed an event.
  bool process_line(std::string_view line);

  text::Utf8Decoder decoder_;
  LineSplitter lines_;
  std::size_t max_line_;
  SseEvent current_;
  std::deque<SseEvent> ready_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::uint64_t> retry_ms_;
  bool at_start_ = true;
  bool ended_ = false;
  bool failed_ = false;
  std::string error_;
  std::uint64_t bytes_copied_ = 0;
};

}  // namespace tamsu::core::http

/*
 * Turns the bytes of a server-sent event stream into events. SseReader::feed decodes a piece and
 * lends the text to the LineSplitter, and read_lines draws lines from it until none is left.
 * process_line gathers their fields in current_, which a blank line after data moves to ready_,
 * where next takes it. Lines are views, good only until the splitter is used again. A failed
 * reader takes no more input, but events already queued can still be taken.
 */
#include "tamsu/core/http/sse.hpp"

#include <charconv>
#include <utility>

namespace tamsu::core::http {

// ---- LineSplitter ----

void LineSplitter::feed(std::string_view text) {
  if (input_.empty()) {
    input_ = text;
    return;
  }
  // The previous piece was not used up: keep its rest in front of this one.
  std::string joined;
  // input_ may point into backlog_, so the joined text is built apart before backlog_ is replaced.
  joined.reserve(input_.size() + text.size());
  joined.append(input_).append(text);
  bytes_copied_ += joined.size();
  backlog_ = std::move(joined);
  input_ = backlog_;
}

void LineSplitter::keep_input() {
  if (input_.empty() || input_.data() == backlog_.data()) return;
  std::string kept(input_);
  bytes_copied_ += kept.size();
  backlog_ = std::move(kept);
  input_ = backlog_;
}

std::optional<std::string_view> LineSplitter::next_line() {
  // The last line returned was a view of carry_, which therefore could not be cleared before this
  // call.
  if (carry_returned_) {
    carry_.clear();
    carry_returned_ = false;
  }
  if (failed_ || input_.empty()) return std::nullopt;
  std::size_t lf = input_.find('\n');
  if (lf == std::string_view::npos) {
    // Checked before the append, so carry_ stays within max_line_: with a limit of 10, 6 carried
    // bytes and 5 new ones fail.
    if (carry_.size() + input_.size() > max_line_) {
      failed_ = true;
      return std::nullopt;
    }
    carry_.append(input_);
    bytes_copied_ += input_.size();
    input_ = {};
    return std::nullopt;
  }
  std::string_view piece = input_.substr(0, lf);
  input_.remove_prefix(lf + 1);
  std::string_view line = piece;
  // Only a line begun in an earlier piece is put together in carry_; one that lies whole in input_
  // is returned without a copy.
  if (!carry_.empty()) {
    if (carry_.size() + piece.size() > max_line_) {
      failed_ = true;
      return std::nullopt;
    }
    carry_.append(piece);
    bytes_copied_ += piece.size();
    carry_returned_ = true;
    line = carry_;
  }
  if (line.size() > max_line_) {
    failed_ = true;
    return std::nullopt;
  }
  // Stripped after the limit check, so the CR counts towards max_line_.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> LineSplitter::take_rest() {
  if (carry_returned_) {
    carry_.clear();
    carry_returned_ = false;
  }
  if (failed_) return std::nullopt;
  if (carry_.size() + input_.size() > max_line_) {
    failed_ = true;
    return std::nullopt;
  }
  carry_.append(input_);
  bytes_copied_ += input_.size();
  input_ = {};
  if (carry_.empty()) return std::nullopt;
  carry_returned_ = true;
  std::string_view line = carry_;
  if (line.back() == '\r') line.remove_suffix(1);
  return line;
}

// ---- SseReader ----

void SseReader::feed(std::string_view bytes) {
  if (ended_ || failed_) return;
  std::string_view text = decoder_.decode(bytes);
  // An empty decoded piece leaves at_start_ set, so the byte order mark is still looked for in the
  // first real text.
  if (at_start_ && !text.empty()) {
    at_start_ = false;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  // The splitter borrows `text` (the caller's bytes or the decoder's buffer);
  // all of it is read now, and only the unterminated rest stays, copied.
  lines_.feed(text);
  read_lines();
}

void SseReader::finish() {
  // The unterminated last line and an unclosed event are dropped.
  ended_ = true;
}

void SseReader::read_lines() {
  while (auto line = lines_.next_line()) {
    if (process_line(*line)) {
      ready_.push_back(std::move(current_));
      current_.event.clear();
      current_.data.clear();
      current_.id.clear();
    }
    // fail has replaced lines_, so the view in line must not be used any more.
    if (failed_) return;
  }
  if (lines_.failed()) {
    fail("event stream line longer than " + std::to_string(lines_.max_line()) + " bytes");
  }
}

bool SseReader::next(SseEvent& out) {
  if (ready_.empty()) return false;
  out = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

bool SseReader::process_line(std::string_view line) {
  if (line.empty()) {
    // has_data_ decides, not the length of data: a lone "data:" line still makes an event, with
    // empty data.
    if (!has_data_) {
      current_.event.clear();
      return false;
    }
    has_data_ = false;
    current_.id = last_id_;
    bytes_copied_ += last_id_.size();
    return true;
  }
  if (line.front() == ':') return false;  // comment
  std::string_view name = line;
  std::string_view value;
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    // The 1 is for the joining newline and counts on the first line too: with a limit of 10, a 9
    // byte value fits and a 10 byte one fails.
    if (current_.data.size() + value.size() + 1 > max_line_) {
      fail("event stream event larger than " + std::to_string(max_line_) + " bytes");
      return false;
    }
    if (has_data_) current_.data.push_back('\n');
    current_.data.append(value);
    bytes_copied_ += value.size();
    has_data_ = true;
  } else if (name == "event") {
    current_.event.assign(value);
    bytes_copied_ += value.size();
  } else if (name == "id") {
    // last_id_ outlives the event: later events without an id of their own get it too.
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (name == "retry") {
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The number must fill the whole value; "12a" or an overflow leaves the earlier retry_ms_ in
    // place.
    if (!value.empty() && ec == std::errc() && end == value.data() + value.size()) retry_ms_ = ms;
  }
  return false;
}

void SseReader::fail(std::string message) {
  failed_ = true;
  lines_ = LineSplitter(max_line_);  // nothing borrowed is kept
  error_ = std::move(message);
}

std::uint64_t SseReader::bytes_copied() const {
  return bytes_copied_ + decoder_.bytes_copied() + lines_.bytes_copied();
}

}  // namespace tamsu::core::http

/*
 * Cuts a byte stream into newline-ended messages under a length bound and turns one such line into
 * JSON. append() adds pieces, next_line() is called until it returns nothing, and take_rest()
 * hands over an unfinished last line. Once a line is too long, append() ignores further bytes
 * until clear().
 */
#include "tamsu/plugin_host/message_lines.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/plugin_host/error.hpp"

namespace tamsu::plugin_host {

namespace {

std::string trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void MessageLineReader::append(std::string_view bytes) {
  if (overlong_) return;
  // The line this piece continues, once the piece is in. A piece that would
  // take it past the bound is refused before the buffer grows for it, so an
  // endless line holds no more than the bound.
  const std::size_t feed = bytes.find('\n');
  // Length of the unfinished line at the end. With "ab\ncde" buffered, last_line_start_ is 3 and
  // open is 3; adding "fg\nhi" moves last_line_start_ to 6 + 2 + 1 = 9.
  const std::size_t open = buffer_.size() - last_line_start_;
  if (open + (feed == std::string_view::npos ? bytes.size() : feed) > max_line_bytes_) {
    overlong_ = true;
    return;
  }
  // Growth stops at the bound and one piece: doubling a buffer near the
  // bound would hold twice the bound.
  const std::size_t needed = buffer_.size() + bytes.size();
  if (needed > buffer_.capacity()) {
    const std::size_t ceiling = std::max(needed, max_line_bytes_ + bytes.size());
    buffer_.reserve(std::clamp(2 * buffer_.capacity(), needed, ceiling));
  }
  if (const std::size_t last = bytes.rfind('\n'); last != std::string_view::npos) {
    last_line_start_ = buffer_.size() + last + 1;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::string> MessageLineReader::next_line() {
  const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(scanned_);
  const auto newline = std::find(from, buffer_.end(), '\n');
  if (newline != buffer_.end()) {
    const auto length = static_cast<std::size_t>(newline - buffer_.begin());
    // append() measures only the line a piece continues; a line that begins and ends within one
    // piece is first measured here.
    if (length > max_line_bytes_) {
      overlong_ = true;
      return std::nullopt;
    }
    std::string line(buffer_.begin(), newline);
    buffer_.erase(buffer_.begin(), newline + 1);
    // The offset counts from the buffer's front, which has just moved by the line and its newline.
    last_line_start_ -= length + 1;
    scanned_ = 0;
    return line;
  }
  // The bytes up to here hold no newline, so the next search starts at what append() adds.
  scanned_ = buffer_.size();
  if (buffer_.size() > max_line_bytes_) overlong_ = true;
  return std::nullopt;
}

std::optional<std::string> MessageLineReader::take_rest() {
  if (buffer_.empty()) return std::nullopt;
  std::string last(buffer_.begin(), buffer_.end());
  buffer_.clear();
  scanned_ = 0;
  last_line_start_ = 0;
  return last;
}

void MessageLineReader::clear() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  scanned_ = 0;
  last_line_start_ = 0;
  overlong_ = false;
}

// Excess nesting is thrown as a protocol error before parsing starts; text that is not valid JSON
// is only logged and gives nullopt.
std::optional<nlohmann::json> parse_message_line(std::string_view line) {
  if (core::json::nests_as_deep_as(line)) {
    detail::logger()->warn("Plugin message nested too deeply ({} bytes)", line.size());
    throw PluginHostError::protocol("message nested " + std::to_string(core::json::kMaxNestingDepth) +
                                    " levels deep or more");
  }
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    detail::logger()->warn("Failed to parse plugin message: {} — line: {}", e.what(), trim(line));
    return std::nullopt;
  }
}

}  // namespace tamsu::plugin_host

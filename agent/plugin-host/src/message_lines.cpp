#include "tamsu/plugin_host/message_lines.hpp"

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

void MessageLineReader::append(std::string_view bytes) { buffer_.append(bytes); }

std::optional<std::string> MessageLineReader::next_line() {
  auto newline = buffer_.find('\n', scanned_);
  if (newline != std::string::npos) {
    if (newline > max_line_bytes_) {
      overlong_ = true;
      return std::nullopt;
    }
    std::string line = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
    scanned_ = 0;
    return line;
  }
  scanned_ = buffer_.size();
  if (buffer_.size() > max_line_bytes_) overlong_ = true;
  return std::nullopt;
}

std::optional<std::string> MessageLineReader::take_rest() {
  if (buffer_.empty()) return std::nullopt;
  std::string last = std::move(buffer_);
  buffer_.clear();
  scanned_ = 0;
  return last;
}

void MessageLineReader::clear() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  scanned_ = 0;
  overlong_ = false;
}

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

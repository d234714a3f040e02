#pragma once
// Reading node's output: lines cut at line feeds, none longer than a bound,
// and each line taken as one JSON-RPC message.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::plugin_host {

class MessageLineReader {
 public:
  explicit MessageLineReader(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // Bytes as they came from the pipe. A piece that would make the line it continues longer than the bound is
  // not taken (overlong()), so what is held stays within the bound and one
  // piece.
  void append(std::string_view bytes);
  // The next complete line without its line feed. Nothing when more bytes are
  // needed, or when the line in front is longer than the bound (overlong()).
  std::optional<std::string> next_line();
  // At the end of output: the unterminated rest, if any.
  std::optional<std::string> take_rest();
  // The line in front passed the bound; it cannot be skipped without reading
  // on without end.
  bool overlong() const { return overlong_; }
  // Drops what is held, memory included.
  void clear();

  std::size_t max_line_bytes() const { return max_line_bytes_; }
  // The memory held for lines, in bytes.
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  std::size_t max_line_bytes_;
  // A vector, whose reserve takes what it is asked for (a string's doubles).
  std::vector<char> buffer_;
  std::size_t scanned_ = 0;          // bytes of buffer_ known to hold no line feed
  std::size_t last_line_start_ = 0;  // where the line after the last line feed begins
  bool overlong_ = false;
};

// One line as a message; nothing for a line that is not JSON (logged, to be
// skipped). Throws PluginHostError (Protocol) for a message nested as deep as
// the core JSON reader's limit: parsing, logging and answering it would
// recurse once per level.
std::optional<nlohmann::json> parse_message_line(std::string_view line);

}  // namespace tamsu::plugin_host

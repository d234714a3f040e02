#pragma once
// Bounded collection of one output stream of a shell command.
//
// Up to a memory limit the raw bytes are kept as they came. Past it the
// stream is decoded, redacted line by line and written to a file in the
// artifacts folder; only its head stays in memory, so a command printing
// gigabytes costs a file, not memory. When no file can be made, the bytes
// stay in memory (the result is capped later either way).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "stream_decoder.hpp"
#include "tamsu/tools/bash/output.hpp"

namespace tamsu::tools::bash::detail {

class StreamSpool {
 public:
  StreamSpool(std::filesystem::path artifacts_dir, std::size_t memory_limit, std::size_t head_bytes);
  StreamSpool(const StreamSpool&) = delete;
  StreamSpool& operator=(const StreamSpool&) = delete;
  ~StreamSpool();

  void append(std::string_view bytes);
  // Ends the stream: flushes the decoder and redactor into the file.
  void finish();

  bool spilled() const { return file_.has_value(); }
  // Not spilled: every raw byte.
  const std::string& raw() const { return memory_; }

  // Spilled: the redacted text's head, size, line feeds and last character.
  const std::string& head() const { return head_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t line_feeds() const { return line_feeds_; }
  char last_char() const { return last_; }
  // The file holding the whole redacted text; removed with the spool unless released.
  const std::filesystem::path& path() const { return path_; }
  void release_file() { keep_file_ = true; }

 private:
  void spill();
  void write_redacted(std::string_view decoded, bool final);
  void emit(std::string_view text);

  std::filesystem::path artifacts_dir_;
  std::size_t memory_limit_;
  std::size_t head_bytes_;
  std::string memory_;
  bool spill_failed_ = false;

  std::optional<std::ofstream> file_;
  std::filesystem::path path_;
  bool keep_file_ = false;
  StreamDecoder decoder_;
  std::string pending_;  // decoded, not yet redacted
  std::string head_;
  std::uint64_t size_ = 0;
  std::uint64_t line_feeds_ = 0;
  char last_ = 0;
};

}  // namespace tamsu::tools::bash::detail

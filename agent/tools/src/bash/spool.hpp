#pragma once
// Bounded collection of one output stream of a shell command.
//
// Up to a memory limit the raw bytes are kept as they came. Past it the
// stream is decoded, redacted line by line and written to a file in the
// artifacts folder; only its head stays in memory, so a command printing
// gigabytes costs a file, not memory. When no file can be made or written
// (a read-only folder, a full disk), the stream is cut instead: its head and
// its tail stay in memory, half the limit each, and the middle is dropped.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stream_decoder.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/tools/bash/output.hpp"

namespace tamsu::tools::bash::detail {

// The marker line in place of a cut stream's middle holds this phrase; the
// note is added to a result whose line limit removed that marker.
inline constexpr std::string_view kCutMarker = "bytes of output cut here: the artifacts folder could not be written";
inline constexpr std::string_view kCutNote =
    "[Output cut: the artifacts folder could not be written, so the middle of the output was dropped]";

class StreamSpool {
 public:
  StreamSpool(std::filesystem::path artifacts_dir, std::size_t memory_limit, std::size_t head_bytes,
              const output::EnvSecrets& secrets);
  StreamSpool(const StreamSpool&) = delete;
  StreamSpool& operator=(const StreamSpool&) = delete;
  ~StreamSpool();

  void append(std::string_view bytes);
  // Ends the stream: flushes the decoder and redactor into the file.
  void finish();

  bool spilled() const { return file_.valid(); }
  // The stream lost its middle (see text).
  bool cut() const { return cut_; }
  // Not spilled: the stream decoded (not redacted), taken out of the spool;
  // when cut, its head, a marker line telling how much was dropped, and its
  // tail.
  std::string take_text();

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
  // Gives up the file (or the attempt to make one) and keeps `head` and,
  // from then on, the tail.
  void start_cut(std::string head, std::string_view rest);
  void append_tail(std::string_view bytes);
  void give_up_file();

  std::filesystem::path artifacts_dir_;
  std::size_t memory_limit_;
  std::size_t head_bytes_;
  const output::EnvSecrets& secrets_;
  std::string memory_;

  core::UniqueFd file_;
  std::filesystem::path path_;
  bool keep_file_ = false;
  StreamDecoder decoder_;
  std::string pending_;                                 // decoded, not yet redacted
  std::size_t pending_terminator_ = std::string::npos;  // its last line end
  std::string head_;
  std::uint64_t size_ = 0;
  std::uint64_t line_feeds_ = 0;
  char last_ = 0;

  bool cut_ = false;
  std::string cut_head_;
  std::string tail_;  // a ring of memory_limit / 2 bytes
  std::size_t tail_next_ = 0;
  std::size_t tail_filled_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace tamsu::tools::bash::detail

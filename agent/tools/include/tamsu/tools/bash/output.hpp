#pragma once
// What a shell command printed, made fit to show: secrets hidden, and long
// output cut or moved to the session's artifacts folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::tools::bash::output {

inline constexpr std::size_t kBashOffloadBytes = 51200;
inline constexpr std::size_t kBashMaxLines = 2000;

// Replaces the values of secret-looking assignments, key/value pairs,
// Authorization headers and bearer tokens with "[REDACTED]".
std::string redact_bash_output_text(std::string_view text);

// Redacts a live stream line by line: output is released once it ends in a
// line feed or carriage return, so a secret split across reads is still seen
// whole within its line.
class BashOutputRedactor {
 public:
  // The redacted text that became complete with this chunk (maybe empty).
  std::string push(std::string_view chunk);
  // What is still pending without a line terminator; cleared.
  std::string take_pending();

 private:
  std::string pending_;
};

struct StoredBashOutput {
  std::string text;
  std::optional<std::filesystem::path> full_output_path;
  bool truncated = false;
};

// Over 51,200 bytes: offloaded to "{uuid}.txt" in `artifacts_dir` with a
// pointer in place of the rest; else over 2000 lines: the first 2000 lines and
// a count of the others. Never fails (a failed offload keeps the text whole).
StoredBashOutput store_bash_output(std::string_view text, const std::filesystem::path& artifacts_dir);

}  // namespace tamsu::tools::bash::output

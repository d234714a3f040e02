#pragma once
// What a shell command printed, made fit to show: secrets hidden, and long
// output cut or moved to the session's artifacts folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tools::bash::output {

inline constexpr std::size_t kBashOffloadBytes = 51200;
inline constexpr std::size_t kBashMaxLines = 2000;

// The values of this process's own secret variables (names ending in
// "_API_KEY", "_TOKEN" or "_SECRET", which takes in every provider key),
// which a command can print bare (printenv OPENAI_API_KEY) where no pattern
// sees them. Values shorter than kMinSecretBytes are left out: they would
// hide ordinary words. Read once per command, as its environment is.
class EnvSecrets {
 public:
  static constexpr std::size_t kMinSecretBytes = 8;

  static EnvSecrets from_env();
  // Every occurrence of a value replaced with "[REDACTED]".
  std::string hide(std::string_view text) const;

 private:
  std::vector<std::string> values_;  // longest first
};

// Replaces the values of secret-looking assignments, key/value pairs,
// Authorization headers and bearer tokens, and the process's own secret
// values, with "[REDACTED]". The first form reads the environment itself.
std::string redact_bash_output_text(std::string_view text);
std::string redact_bash_output_text(std::string_view text, const EnvSecrets& secrets);

// Redacts a live stream line by line: output is released once it ends in a
// line feed or carriage return, so a secret split across reads is still seen
// whole within its line. A line longer than kMaxPendingBytes is released in
// pieces, so a stream without line ends does not grow without bound.
class BashOutputRedactor {
 public:
  static constexpr std::size_t kMaxPendingBytes = 1 << 20;

  explicit BashOutputRedactor(EnvSecrets secrets = EnvSecrets::from_env()) : secrets_(std::move(secrets)) {}
  // The redacted text that became complete with this chunk (maybe empty).
  std::string push(std::string_view chunk);
  // What is still pending without a line terminator; cleared.
  std::string take_pending();
  const EnvSecrets& secrets() const { return secrets_; }

 private:
  EnvSecrets secrets_;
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

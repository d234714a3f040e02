#pragma once
// Fixed patterns on PCRE2: UTF with Unicode classes (\d, \w and \b take
// every script's digits and letters), JIT where available. A pattern is
// compiled once and then shared by every thread; each thread keeps its own
// match data. Subjects need not be valid UTF-8: a broken sequence never
// matches any part of a pattern, the valid text around it is searched as
// usual.
//
// Callers whose searches may still run on a worker thread while the process
// exits keep their patterns for the life of the process and never destroy
// them (`static const Regex& re = *new Regex(...)`), so no search meets a
// destroyed static.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::core::text {

struct RegexMatch {
  // Byte offsets of the whole match (group 0) and of each group; a group
  // that took no part has npos for both ends.
  std::vector<std::pair<std::size_t, std::size_t>> groups;

  std::size_t start() const { return groups[0].first; }
  std::size_t end() const { return groups[0].second; }
  bool has_group(std::size_t i) const { return i < groups.size() && groups[i].first != std::string_view::npos; }
  std::string_view group(std::string_view subject, std::size_t i) const;
};

class Regex {
 public:
  // A pattern that does not compile is a programming error: the process stops
  // with `failure_text`.
  Regex(std::string_view pattern, std::string_view failure_text);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match at or after byte `from`.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t from = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Every non-overlapping match replaced by `replacement` (taken literally).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  void* code_ = nullptr;
  bool jit_ = false;
  std::uint32_t pairs_ = 1;  // group 0 and the capture groups
};

}  // namespace tamsu::core::text

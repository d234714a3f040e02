#pragma once
// Fixed patterns of the page-reading code on PCRE2 (UTF and Unicode classes,
// JIT where available). A pattern is compiled once and then shared by every
// thread; each thread keeps its own match data. Subjects must be valid UTF-8.
//
// The page readers keep their patterns for the life of the process and never
// destroy them (`static const Regex& re = *new Regex(...)`): a page read
// given up at its time-out may still be running on the blocking pool while
// the process exits and destroys its statics.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tools::detail {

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
  // The same for a subject already known to be valid UTF-8 (the check costs
  // a pass over the whole subject).
  std::optional<RegexMatch> find_checked(std::string_view subject, std::size_t from) const;
  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Every non-overlapping match replaced by `replacement` (taken literally).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

  // Whether the subject is UTF-8 the patterns accept (find() of an invalid
  // subject finds nothing).
  static bool valid_subject(std::string_view subject);

 private:
  std::optional<RegexMatch> match(std::string_view subject, std::size_t from, bool skip_utf_check) const;
  void* code_ = nullptr;
  bool jit_ = false;
  std::uint32_t pairs_ = 1;  // group 0 and the capture groups
};

}  // namespace tamsu::tools::detail

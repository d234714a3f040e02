/*
 * Wraps a compiled PCRE2 pattern and reports its matches as byte offsets into the searched text.
 * The constructor compiles once; find runs one search, find_all repeats it from where the previous
 * match ended, and replace_all builds a new string from those offsets. Match context, JIT stack
 * and match data belong to the thread rather than to the pattern, so find copies the offsets out
 * before it returns.
 */
#include "tamsu/core/text/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tamsu::core::text {

namespace {

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

// Backtracking is bounded in proportion to the subject, so a hostile text
// costs linear work at most while ordinary large texts still match in full.
std::uint32_t match_limit_for(std::size_t subject_size) {
  // Subjects up to 312,500 bytes get the floor of 10,000,000; one of 1,000,000 bytes gets
  // 32,000,000. The clamp keeps a huge product from wrapping in the 32-bit value PCRE2 takes.
  std::size_t limit = std::max<std::size_t>(10'000'000, subject_size * 32);
  return static_cast<std::uint32_t>(std::min<std::size_t>(limit, 0xFFFFFFFFu));
}

// Enough groups for the patterns in use; one match data per thread spares an
// allocation on each of the many matches of a large text.
constexpr std::uint32_t kSharedPairs = 16;

struct MatchResources {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;
  MatchResources() {
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (context != nullptr && jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    data = pcre2_match_data_create(kSharedPairs, nullptr);
  }
  ~MatchResources() {
    if (data != nullptr) pcre2_match_data_free(data);
    if (jit_stack != nullptr) pcre2_jit_stack_free(jit_stack);
    if (context != nullptr) pcre2_match_context_free(context);
  }
};

MatchResources& thread_resources() {
  thread_local MatchResources resources;
  return resources;
}

}  // namespace

// Offsets mean something only in the text that was searched, so pass that same subject; the view
// points into it. An unset group gives an empty view.
std::string_view RegexMatch::group(std::string_view subject, std::size_t i) const {
  if (!has_group(i)) return {};
  return subject.substr(groups[i].first, groups[i].second - groups[i].first);
}

Regex::Regex(std::string_view pattern, std::string_view failure_text) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code, &error_offset, nullptr);
  // A pattern that does not compile ends the process, so this class suits fixed patterns, not ones
  // typed in at run time.
  if (code == nullptr) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(failure_text.size()), failure_text.data());
    std::abort();
  }
  code_ = code;
  // A failed JIT compile is no error: pcre2_match then interprets the pattern.
  jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  std::uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  // Group 0, the whole match, has a pair too: "(a)(b)" has 2 captures and 3 pairs.
  pairs_ = captures + 1;
}

Regex::~Regex() { pcre2_code_free(code_of(code_)); }

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t from) const {
  // Starting exactly at the end is allowed, since an empty match can still be found there.
  if (from > subject.size()) return std::nullopt;
  pcre2_code* code = code_of(code_);
  auto& resources = thread_resources();
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> own_data(nullptr, &pcre2_match_data_free);
  pcre2_match_data* data = resources.data;
  // The shared data holds the whole match and 15 groups; a pattern with more gets its own, freed
  // on return.
  if (data == nullptr || pairs_ > kSharedPairs) {
    own_data.reset(pcre2_match_data_create_from_pattern(code, nullptr));
    data = own_data.get();
  }
  if (data == nullptr) return std::nullopt;
  // All patterns on this thread share the context, so the limit is set anew before each match.
  if (resources.context != nullptr) pcre2_set_match_limit(resources.context, match_limit_for(subject.size()));
  int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0, data, resources.context);
  // No match, and also a limit reached: nothing found.
  if (rc <= 0) return std::nullopt;
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  std::uint32_t pairs = pairs_;
  RegexMatch m;
  m.groups.reserve(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    PCRE2_SIZE a = ovector[2 * i];
    PCRE2_SIZE b = ovector[2 * i + 1];
    // A group can be unset in two ways. For "(a)|(b)" on "b", rc is 3 and group 1 holds
    // PCRE2_UNSET; on "a", rc is 2 and group 2 lies past the last group set.
    if (a == PCRE2_UNSET || static_cast<int>(i) >= rc) {
      m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      m.groups.emplace_back(a, b);
    }
  }
  return m;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t from = 0;
  while (from <= subject.size()) {
    auto m = find(subject, from);
    if (!m) break;
    std::size_t next = m->end();
    if (next == m->start()) {
      // An empty match: step over one whole character.
      if (next >= subject.size()) {
        out.push_back(std::move(*m));
        break;
      }
      // Without this step the next search would find the same empty match again and never end.
      ++next;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    }
    out.push_back(std::move(*m));
    from = next;
  }
  return out;
}

// The replacement is inserted literally, with no group references. Replacing "x*" by "-" in "axb"
// has matches at 0-0, 1-2, 2-2 and 3-3 and gives "-a--b-".
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  auto matches = find_all(subject);
  if (matches.empty()) return std::string(subject);
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for (const auto& m : matches) {
    out.append(subject.substr(last, m.start() - last));
    out.append(replacement);
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace tamsu::core::text

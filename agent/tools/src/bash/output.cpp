/*
 * Replaces secrets in command output with [REDACTED] and shortens output that is too large to
 * return. Redaction first hides the literal values of secret-looking environment variables, then
 * runs regular expressions for assignments, key/value pairs and authorization headers. For
 * streamed output, BashOutputRedactor gathers chunks until a line ends, so that the patterns see
 * whole lines, and keeps the unfinished tail for the next chunk. Storing is a separate step that
 * does no redaction itself: it offloads large text to an artifact or else cuts it to a number of
 * lines.
 */
#include "tamsu/tools/bash/output.hpp"

// Must come before the pcre2.h include: it maps the unsuffixed pcre2 names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/result_cap.hpp"

namespace tamsu::tools::bash::output {
namespace {

// Owns one compiled PCRE2 expression. The compiled code is not changed by matching, and
// replace_all creates its own match data, so a shared const Pattern can serve several callers at
// once.
class Pattern {
 public:
  explicit Pattern(const char* source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF matters because command output may hold any bytes: without it, a
    // subject with broken UTF-8 makes pcre2_match return an error, and replace_all would stop
    // without replacing anything.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      // The sources are literals in this code, so a failure here is a programming error and not a
      // result of the output being processed.
      throw std::logic_error(std::string("redaction pattern does not compile: ") +
                             reinterpret_cast<const char*>(message));
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  }
  ~Pattern() { pcre2_code_free(code_); }
  // A copy would free the same code_ twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Calls `replace` for every non-overlapping match, left to right, with
  // the match's groups (an unset group is empty); the rest is copied.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const std::vector<std::string_view>&)>& replace) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    std::string out;
    std::size_t pos = 0;
    std::size_t copied = 0;
    std::vector<std::string_view> groups;
    auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
    while (pos <= subject.size()) {
      int rc = pcre2_match(code_, bytes, subject.size(), pos, 0, data, nullptr);
      if (rc <= 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      // The count comes from the pattern, not from the match, so the callbacks can index every
      // group the pattern defines even when one took no part.
      std::uint32_t count = pcre2_get_ovector_count(data);
      groups.clear();
      for (std::uint32_t g = 0; g < count; ++g) {
        if (ov[2 * g] == PCRE2_UNSET) {
          groups.emplace_back();
        } else {
          groups.push_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
        }
      }
      // Copies the text between the previous match and this one; copied marks the end of the input
      // already accounted for.
      out.append(subject.substr(copied, ov[0] - copied));
      out.append(replace(groups));
      copied = ov[1];
      pos = ov[1] > ov[0] ? ov[1] : ov[1] + 1;  // the patterns never match empty; guard anyway
    }
    pcre2_match_data_free(data);
    if (copied == 0) return std::string(subject);
    out.append(subject.substr(copied));
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Compares in upper case with '-' read as '_', so "api-key" contains API_KEY. TOKEN alone counts
// only as the whole name or as the ending _TOKEN: GITHUB_TOKEN is sensitive, while MAX_TOKENS and
// TOKEN_COUNT are not.
bool is_sensitive_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view part : {"API_KEY", "ACCESS_TOKEN", "REFRESH_TOKEN", "SECRET", "PASSWORD", "PASSWD"}) {
    if (upper.find(part) != std::string::npos) return true;
  }
  if (upper == "TOKEN" || upper == "APIKEY") return true;
  return upper.size() >= 6 && upper.compare(upper.size() - 6, 6, "_TOKEN") == 0;
}

// Matches any NAME=value up to the next whitespace; the callback decides by name whether to hide
// it. Like the other patterns, it is compiled once, on first use.
const Pattern& assignment_pattern() {
  static const Pattern p(R"(\b([A-Za-z_][A-Za-z0-9_]*)=([^\s]+))");
  return p;
}
// Group 1 keeps the name, separator and opening quote, and group 3 the closing quote, so
// "password": "hunter2" becomes "password": "[REDACTED]". It also covers names that
// assignment_pattern splits: in --api-key=abc that one sees only key=abc and leaves it alone.
const Pattern& key_value_pattern() {
  static const Pattern p(
      R"((?i)(["']?(?:api[_-]?key|apikey|access[_-]?token|refresh[_-]?token|token|password|passwd|secret)["']?\s*[:=]\s*["']?)([^"'\s,;&]+)(["']?))");
  return p;
}
const Pattern& authorization_pattern() {
  static const Pattern p(R"((?i)Authorization:\s*(Bearer|token)\s+[^\s"']+)");
  return p;
}
const Pattern& bearer_pattern() {
  static const Pattern p(R"((?i)\bBearer\s+[^\s"']+)");
  return p;
}

std::size_t last_terminator(std::string_view text) {
  std::size_t at = text.find_last_of("\r\n");
  return at;
}

// Case-insensitive search for a lower-case ASCII word; memchr finds the
// candidates for its first letter in either case.
bool contains_word_ci(std::string_view text, std::string_view lower_word) {
  // Also keeps last, computed below, from pointing before the start of the text. lower_word must
  // not be empty and must begin with a letter a to z.
  if (text.size() < lower_word.size()) return false;
  auto rest_matches = [&](const char* at) {
    for (std::size_t k = 1; k < lower_word.size(); ++k) {
      char d = at[k];
      if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
      if (d != lower_word[k]) return false;
    }
    return true;
  };
  const char* last = text.data() + text.size() - lower_word.size();
  for (char first : {lower_word[0], static_cast<char>(lower_word[0] - 'a' + 'A')}) {
    const char* p = text.data();
    while (p <= last) {
      // Searches only positions where the whole word still fits: for a 6-letter word in 10 bytes,
      // last is offset 4, so rest_matches never reads past the end.
      p = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
      if (p == nullptr) break;
      if (rest_matches(p)) return true;
      ++p;
    }
  }
  return false;
}

}  // namespace

EnvSecrets EnvSecrets::from_env() {
  EnvSecrets secrets;
  for (const std::string& entry : core::env::snapshot()) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    if (!name.ends_with("_API_KEY") && !name.ends_with("_TOKEN") && !name.ends_with("_SECRET")) continue;
    // kMinSecretBytes must stay at least 1: with an empty value, the loop in hide would find a
    // match at the same position for ever.
    if (entry.size() - eq - 1 < kMinSecretBytes) continue;
    secrets.values_.push_back(entry.substr(eq + 1));
  }
  // Longest first, so a value that holds another is hidden whole.
  std::sort(secrets.values_.begin(), secrets.values_.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size() || (a.size() == b.size() && a < b);
  });
  // unique drops only neighbours; the tie-break by content in the sort puts equal values side by
  // side.
  secrets.values_.erase(std::unique(secrets.values_.begin(), secrets.values_.end()), secrets.values_.end());
  return secrets;
}

// Runs one pass per value, each over the result of the previous one, so the longest-first order of
// values_ decides which of two overlapping values is replaced.
std::string EnvSecrets::hide(std::string_view text) const {
  std::string result(text);
  for (const std::string& value : values_) {
    std::size_t at = result.find(value);
    if (at == std::string::npos) continue;
    std::string out;
    std::size_t copied = 0;
    for (; at != std::string::npos; at = result.find(value, copied)) {
      out.append(result, copied, at - copied);
      out += "[REDACTED]";
      copied = at + value.size();
    }
    out.append(result, copied);
    result = std::move(out);
  }
  return result;
}

// Takes a new snapshot of the environment on each call; pass an EnvSecrets to the other overload
// to reuse one.
std::string redact_bash_output_text(std::string_view text) {
  return redact_bash_output_text(text, EnvSecrets::from_env());
}

std::string redact_bash_output_text(std::string_view input, const EnvSecrets& secrets) {
  std::string result = secrets.hide(input);
  // This view is valid only until result is first reassigned, so all the markers are worked out
  // before the passes begin.
  std::string_view text = result;
  // Each pattern needs a marker that most output lacks ('=', ':', the word
  // Bearer); passes that cannot match are skipped.
  bool has_equals = text.find('=') != std::string_view::npos;
  bool has_colon = text.find(':') != std::string_view::npos;
  bool has_bearer = contains_word_ci(text, "bearer");
  bool has_auth = has_colon && contains_word_ci(text, "authorization");

  if (has_equals) {
    result = assignment_pattern().replace_all(result, [](const std::vector<std::string_view>& g) {
      if (is_sensitive_name(g[1])) return std::string(g[1]) + "=[REDACTED]";
      return std::string(g[0]);
    });
  }
  if (has_equals || has_colon) {
    // May meet values that the assignment pass already replaced; [REDACTED] is then matched as the
    // value and written back unchanged.
    result = key_value_pattern().replace_all(result, [](const std::vector<std::string_view>& g) {
      return std::string(g[1]) + "[REDACTED]" + std::string(g.size() > 3 ? g[3] : std::string_view());
    });
  }
  if (has_auth) {
    // Keeps the scheme as written but normalizes the header name: "authorization: token abc"
    // becomes "Authorization: token [REDACTED]".
    result = authorization_pattern().replace_all(result, [](const std::vector<std::string_view>& g) {
      return "Authorization: " + std::string(g[1]) + " [REDACTED]";
    });
  }
  if (has_bearer) {
    result = bearer_pattern().replace_all(
        result, [](const std::vector<std::string_view>&) { return std::string("Bearer [REDACTED]"); });
  }
  return result;
}

std::string BashOutputRedactor::push(std::string_view chunk) {
  // What was pending holds no terminator, so only the new chunk is searched
  // (a long line would otherwise be scanned again with every chunk).
  std::size_t at = last_terminator(chunk);
  // Shifts the position from the chunk to the joined buffer, so it must use the size before the
  // append. With "ab" pending and "c\nde" arriving, 1 becomes 3: "abc\n" is redacted and "de"
  // stays.
  if (at != std::string::npos) at += pending_.size();
  pending_.append(chunk);
  if (at == std::string::npos) {
    if (pending_.size() <= kMaxPendingBytes) return {};
    // A line that outgrows the limit is released whole, which bounds the buffer; at + 1 then
    // equals its size.
    at = pending_.size() - 1;
  }
  std::string complete = pending_.substr(0, at + 1);
  pending_.erase(0, at + 1);
  return redact_bash_output_text(complete, secrets_);
}

// Hands over the unfinished last line as it arrived, without the redaction that push applies, and
// leaves the buffer empty.
std::string BashOutputRedactor::take_pending() {
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

StoredBashOutput store_bash_output(std::string_view text, const std::filesystem::path& artifacts_dir) {
  if (text.size() > kBashOffloadBytes) {
    OffloadResult offloaded = maybe_offload(text, artifacts_dir, kBashOffloadBytes);
    // Without a path nothing was offloaded, and the text goes on to the line limit below.
    if (offloaded.path) return StoredBashOutput{std::move(offloaded.text), std::move(offloaded.path), true};
  }
  // Lines end at line feeds; a carriage return before one belongs to no line.
  // Counted first, so an output within the limit is not copied line by line.
  auto line_count = static_cast<std::size_t>(core::text::count_line_feeds(text));
  // A last line without a line feed still counts: "a\nb" and "a\nb\n" both have 2 lines.
  if (!text.empty() && text.back() != '\n') ++line_count;
  if (line_count <= kBashMaxLines) return StoredBashOutput{std::string(text), std::nullopt, false};
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < kBashMaxLines; ++i) {
    // Always finds a line feed, because there are more than kBashMaxLines lines and so each of the
    // first kBashMaxLines ends in one.
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (i > 0) out.push_back('\n');
    out.append(line);
    start = lf + 1;
  }
  // With a limit of 2, "a\r\nb\nc\nd" yields "a\nb" and a note of 2 more lines.
  out += "\n\n[" + std::to_string(line_count - kBashMaxLines) + " more lines truncated]";
  return StoredBashOutput{std::move(out), std::nullopt, true};
}

}  // namespace tamsu::tools::bash::output

/*
 * Rewrites shell text so that what three patterns recognise as a credential reads [REDACTED].
 * redact_shell_text runs the patterns one after another, each on the output of the one before. The
 * first two go through replace_matches, which copies the text between matches and lets a callback
 * write each replacement. is_sensitive_name decides which assignments lose their value.
 */
#include "tool_preview/redact.hpp"

#include <fmt/format.h>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/regex.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tui::tool_preview::detail {

namespace {

// Compiled on first use (thread-safe static initialisation) and kept for the
// life of the process.
const core::text::Regex& assignment_pattern() {
  // The object is allocated and never deleted, so no destructor runs at exit while other code
  // might still use the pattern.
  static const core::text::Regex& re =
      *new core::text::Regex(R"(\b([A-Za-z_][A-Za-z0-9_]*)=([^\s]+))", "invalid assignment redaction pattern");
  return re;
}

const core::text::Regex& header_pattern() {
  static const core::text::Regex& re =
      *new core::text::Regex(R"((?i)Authorization:\s*(Bearer|token)\s+[^\s"']+)", "invalid header redaction pattern");
  return re;
}

const core::text::Regex& bearer_pattern() {
  static const core::text::Regex& re =
      *new core::text::Regex(R"((?i)\bBearer\s+[^\s"']+)", "invalid bearer redaction pattern");
  return re;
}

// Every match of `re` replaced by what `replace` makes of it, left to right.
template <class F>
std::string replace_matches(const core::text::Regex& re, const std::string& text, F&& replace) {
  auto matches = re.find_all(text);
  if (matches.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& m : matches) {
    // `at` is the end of the previous match, so this copies the untouched text in between. The
    // callback must append the replacement itself, or the match disappears.
    out.append(text, at, m.start() - at);
    replace(out, m);
    at = m.end();
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

bool is_sensitive_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view u(upper);
  // These parts count anywhere in the name, while the two endings below must close it:
  // GITHUB_TOKEN matches by its ending, TOKEN_COUNT does not match.
  for (std::string_view part : {"API_KEY", "ACCESS_TOKEN", "REFRESH_TOKEN", "SECRET", "PASSWORD", "PASSWD"}) {
    if (u.find(part) != std::string_view::npos) return true;
  }
  auto ends_with = [&](std::string_view s) { return u.size() >= s.size() && u.substr(u.size() - s.size()) == s; };
  return ends_with("_KEY") || ends_with("_TOKEN");
}

std::string redact_shell_text(std::string_view input) {
  std::string text = core::text::is_valid_utf8(input) ? std::string(input) : core::json::sanitize_utf8(input);
  // The callback reads groups from `text` while the result grows in a separate string; `text` is
  // replaced only after the whole pass has returned.
  text = replace_matches(assignment_pattern(), text, [&](std::string& out, const core::text::RegexMatch& m) {
    std::string_view name = m.group(text, 1);
    if (is_sensitive_name(name)) {
      // The name stays readable: `API_KEY=abc make` becomes `API_KEY=[REDACTED] make`.
      out.append(name).append("=[REDACTED]");
    } else {
      out.append(text, m.start(), m.end() - m.start());
    }
  });
  text = replace_matches(header_pattern(), text, [&](std::string& out, const core::text::RegexMatch& m) {
    out.append(fmt::format("Authorization: {} [REDACTED]", m.group(text, 1)));
  });
  // A bearer header rewritten above matches again here and keeps its [REDACTED], so the overlap
  // does no harm.
  return bearer_pattern().replace_all(text, "Bearer [REDACTED]");
}

}  // namespace tamsu::tui::tool_preview::detail

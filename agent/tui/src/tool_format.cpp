/*
 * Turns a tool's name and its JSON arguments into a one-line title such as Read(src/a.cpp:10-14),
 * and hands the longer call and result texts to tool_preview. format_tool_call_title() parses the
 * arguments once, then detail_of() picks the fields that matter for the tool. String lookups get
 * both the parsed value, which may be absent, and the raw text; numbers come from the parsed value
 * alone. Control characters are handled last, over the finished detail.
 */
#include "tamsu/tui/tool_format.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tamsu/core/text/controls.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/tool_preview/calls.hpp"
#include "tamsu/tui/tool_preview/helpers.hpp"
#include "tamsu/tui/tool_preview/reflection.hpp"
#include "tamsu/tui/tool_preview/results.hpp"
#include "tamsu/tui/tool_preview/task_operator.hpp"
#include "tool_preview/common.hpp"
#include "tool_preview/redact.hpp"

namespace tamsu::tui::tool_format {

namespace {

using tool_preview::detail::member;
using tool_preview::detail::relaxed_string;
using tool_preview::detail::u64_member;
using Parsed = std::optional<nlohmann::json>;

// Compares the whole line, so "set -e; make" is not a preamble and can be displayed.
bool is_preamble(std::string_view trimmed) {
  for (std::string_view p : {"set -e", "set -u", "set -eu", "set -ue", "set -o pipefail", "set -eo pipefail",
                             "set -uo pipefail", "set -euo pipefail", "set -ueo pipefail"}) {
    if (trimmed == p) return true;
  }
  return false;
}

// The first line that is neither blank, a comment nor a preamble; failing
// that, neither blank nor a comment; failing that, not blank.
std::string_view display_line(std::string_view command) {
  // "# build", "set -e", "make all" on three lines give "make all". Without the third line the
  // result is "set -e", and the first alone gives "# build".
  const auto lines = tool_preview::detail::split_lines(command);
  std::optional<std::string_view> not_comment;
  std::optional<std::string_view> not_blank;
  for (auto line : lines) {
    auto t = core::text::trim(line);
    if (t.empty()) continue;
    if (!not_blank) not_blank = t;
    if (t.front() == '#') continue;
    if (!not_comment) not_comment = t;
    if (!is_preamble(t)) return t;
  }
  if (not_comment) return *not_comment;
  return not_blank.value_or(std::string_view());
}

// Accepts "CC=gcc" but not "CC=", "=gcc" or "--opt=1", whose name contains '-'. A digit may come
// first in the name.
bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == word.size()) return false;
  for (char c : word.substr(0, eq)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The display line without leading assignments, unless nothing else follows.
std::string without_leading_assignments(std::string_view line) {
  const auto words = core::text::split_white_space(line);
  std::size_t skipped = 0;
  while (skipped < words.size() && is_assignment(words[skipped])) ++skipped;
  // "CC=gcc make  all" becomes "make all", rejoined with single spaces. A line with no leading
  // assignment, or with nothing else, keeps its spacing.
  if (skipped == 0 || skipped == words.size()) return std::string(line);
  std::string out;
  for (std::size_t i = skipped; i < words.size(); ++i) {
    if (i > skipped) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

std::string timeout_text(double seconds) {
  if (std::trunc(seconds) == seconds) {
    // Whole values, saturated to the signed 64-bit range.
    std::int64_t whole;
    // Converting a double outside the 64-bit range is undefined, so the limits are tested before
    // the cast. This literal rounds up to 2^63, one above the largest value, hence >= rather than
    // >. Infinity ends up at these limits too.
    if (seconds >= 9223372036854775807.0) {
      whole = std::numeric_limits<std::int64_t>::max();
    } else if (seconds <= -9223372036854775808.0) {
      whole = std::numeric_limits<std::int64_t>::min();
    } else {
      whole = static_cast<std::int64_t>(seconds);
    }
    return fmt::format("{}", whole);
  }
  // Shortest digits that read back as the same value, without an exponent.
  char buf[512];
  // A tiny value such as 5e-324 takes 326 characters in this form, which the buffer can hold.
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string bash_detail(const Parsed& parsed, std::string_view arguments) {
  std::string command;
  if (auto c = relaxed_string(parsed, arguments, "command")) command = std::move(*c);
  std::optional<double> timeout;
  if (parsed) {
    // A timeout that is not a JSON number is left out of the title.
    if (const auto* t = member(*parsed, "timeout"); t != nullptr && t->is_number()) timeout = t->get<double>();
  }
  // Redaction comes before the cut below, so it sees the whole line and not one that ends in the
  // middle of a word.
  std::string text = tool_preview::detail::redact_shell_text(without_leading_assignments(display_line(command)));
  // The limit is in bytes, and the timeout is added afterwards so that the cut cannot remove it.
  if (text.size() > 120) {
    text = std::string(core::text::take_bytes(text, 119)) + "…";
  }
  if (timeout) text += " timeout=" + timeout_text(*timeout) + "s";
  return text;
}

std::string read_detail(const Parsed& parsed, std::string_view arguments) {
  std::string out = shorten_display_path(relaxed_string(parsed, arguments, "path").value_or(""));
  // The range needs parsed numbers, so arguments that did not parse show the path alone.
  if (!parsed) return out;
  auto offset = u64_member(&*parsed, "offset");
  if (auto limit = u64_member(&*parsed, "limit")) {
    // Without an offset the range starts at 1. Offset 10 with limit 5 gives ":10-14", and limit 5
    // alone gives ":1-5".
    std::uint64_t start = offset.value_or(1);
    // Huge values stop at the maximum instead of wrapping round to a small end.
    std::uint64_t sum = start > std::numeric_limits<std::uint64_t>::max() - *limit
                            ? std::numeric_limits<std::uint64_t>::max()
                            : start + *limit;
    // Offset 0 with limit 0 makes the sum 0, where subtracting 1 would wrap to the largest value.
    std::uint64_t end = sum == 0 ? 0 : sum - 1;
    return out + fmt::format(":{}-{}", start, end);
  }
  if (offset) return out + fmt::format(":{}", *offset);
  return out;
}

// An empty result means there is nothing to show, and the title is then the bare tool name. The
// names tested here are the raw ones, not the capitalised display names.
std::string detail_of(std::string_view tool, const Parsed& parsed, std::string_view arguments) {
  auto relaxed = [&](std::string_view key) { return relaxed_string(parsed, arguments, key); };
  if (tool == "ls") {
    std::string path = shorten_display_path(relaxed("path").value_or("."));
    if (parsed) {
      if (auto limit = u64_member(&*parsed, "limit")) return fmt::format("{} limit={}", path, *limit);
    }
    return path;
  }
  if (tool == "read") return read_detail(parsed, arguments);
  if (tool == "edit" || tool == "write" || tool == "web_fetch" || tool == "browser_fetch") {
    // File tools show their path and fetch tools their URL; both go through the same shortening.
    auto value = relaxed(tool == "edit" || tool == "write" ? "path" : "url");
    return value ? shorten_display_path(*value) : std::string();
  }
  if (tool == "grep" || tool == "find") {
    std::string pattern = relaxed("pattern").value_or("");
    std::string path = shorten_display_path(relaxed("path").value_or("."));
    // Pattern foo, path src and glob *.cpp give "/foo/ src *.cpp" for grep, if shortening leaves
    // the path as it is; find gives "foo src".
    std::string out = pattern.empty()  ? path
                      : tool == "grep" ? fmt::format("/{}/ {}", pattern, path)
                                       : fmt::format("{} {}", pattern, path);
    if (tool == "grep") {
      if (auto glob = relaxed("glob"); glob && !glob->empty()) out += " " + *glob;
    }
    return out;
  }
  if (tool == "web_search") {
    std::string query = relaxed("query").value_or("");
    if (query.empty()) return {};
    // Counted in characters, not bytes as for bash. A longer query keeps its first 119, and the
    // ellipsis brings it back to 120 between the quotes.
    if (core::text::char_count(query) <= 120) return "\"" + query + "\"";
    return "\"" + std::string(core::text::take_chars(query, 119)) + "…\"";
  }
  if (tool == "bash") return bash_detail(parsed, arguments);
  // A null pointer stands for arguments that did not parse, here and for task_operator.
  if (tool == "reflection") return tool_preview::reflection::title_inner(parsed ? &*parsed : nullptr).value_or("");
  if (tool == "task_operator")
    return tool_preview::task_operator::title_inner(parsed ? &*parsed : nullptr).value_or("");
  return {};
}

}  // namespace

std::string_view capitalize_tool_name(std::string_view tool_name) {
  // A tool added here also needs a branch in detail_of(), or its title stays the bare name.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"ls", "LS"},
      {"bash", "Bash"},
      {"read", "Read"},
      {"edit", "Edit"},
      {"grep", "Grep"},
      {"find", "Find"},
      {"write", "Write"},
      {"web_fetch", "WebFetch"},
      {"web_search", "WebSearch"},
      {"reflection", "Reflection"},
      {"browser_fetch", "BrowserFetch"},
      {"task_operator", "TaskOperator"},
  };
  for (const auto& [name, display] : kNames) {
    if (name == tool_name) return display;
  }
  return "Tool";
}

std::string shorten_display_path(std::string_view path) { return tool_preview::helpers::shorten_path(path); }

std::string format_tool_call_title(std::string_view tool_name, std::string_view arguments) {
  const std::string_view name = capitalize_tool_name(tool_name);
  // "Tool" marks a name missing from the table: its arguments are neither parsed nor shown.
  if (name == "Tool") return std::string(name);
  const Parsed parsed = tool_preview::detail::parse_arguments(arguments);
  const std::string detail = detail_of(tool_name, parsed, arguments);
  // Avoids empty parentheses: a read without a path or range is titled "Read", not "Read()".
  if (core::text::is_blank(detail)) return std::string(name);
  // One line, in the transcript and the status line alike.
  return fmt::format("{}({})", name, core::text::show_controls(detail, core::text::KeptControls::none));
}

std::string format_tool_call_content(std::string_view tool_name, std::string_view arguments, bool expanded) {
  return tool_preview::calls::format_tool_call_content(tool_name, arguments, expanded);
}

std::string format_tool_result_content(std::string_view tool_name,
                                       const std::vector<core::types::ContentBlock>& content,
                                       const std::optional<nlohmann::json>& details,
                                       const std::optional<std::string>& artifact_path, bool is_error, bool expanded) {
  return tool_preview::results::format_tool_result_content(tool_name, content, details, artifact_path, is_error,
                                                           expanded);
}

}  // namespace tamsu::tui::tool_format

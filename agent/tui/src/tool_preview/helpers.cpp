/*
 * Holds the building blocks of the previews: typed reads from JSON, a raw scan for one string
 * argument, line splitting, status lines and shortening. The typed readers go through member, so a
 * null pointer, a value that is no object and an absent key all come back as missing.
 * relaxed_string asks the parsed tree first and scans the raw text only when that gives no string.
 * The functions in the helpers namespace build on these to fit text into a limited number of lines
 * and characters.
 */
#include "tamsu/tui/tool_preview/helpers.hpp"

#include <fmt/format.h>

#include "tamsu/core/env.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/utils.hpp"
#include "tool_preview/common.hpp"

namespace tamsu::tui::tool_preview {

namespace detail {

std::optional<nlohmann::json> parse_arguments(std::string_view text) noexcept {
  try {
    // An exception leaving a noexcept function would end the process, so whatever the reader
    // throws on malformed or partial text becomes an empty result here.
    return core::json::parse_tree(text);
  } catch (...) {
    return std::nullopt;
  }
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* member(const nlohmann::json* value, std::string_view key) {
  return value == nullptr ? nullptr : member(*value, key);
}

std::optional<std::string_view> string_member(const nlohmann::json* value, std::string_view key) {
  const auto* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  // The view points into the string held by the JSON tree, so the tree must stay alive and
  // unchanged while the view is in use.
  return std::string_view(m->get_ref<const std::string&>());
}

std::optional<std::uint64_t> u64_member(const nlohmann::json* value, std::string_view key) {
  const auto* m = member(value, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  // Unsigned values have returned above, so the signed read cannot overflow. A negative number or
  // a floating-point one such as 3.0 counts as missing.
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> i64_member(const nlohmann::json* value, std::string_view key) {
  const auto* m = member(value, key);
  if (m == nullptr) return std::nullopt;
  // This test must come first: is_number_integer is also true for unsigned values, and reading
  // 9223372036854775808 as signed would turn it negative.
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return std::nullopt;
}

// Only the JSON literal true counts; the string "true" and the number 1 give false.
bool true_member(const nlohmann::json* value, std::string_view key) {
  const auto* m = member(value, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

std::string string_or(const nlohmann::json* value, std::string_view key, std::string_view fallback) {
  return std::string(string_member(value, key).value_or(fallback));
}

namespace {

// Moves `i` to the next character that is not white space. False means the text ended, so callers
// may read text[i] only after true.
bool skip_white_space(std::string_view text, std::size_t& i) {
  while (i < text.size()) {
    // Decoding advances `next`, a copy, so `i` stays on the first character that is not white
    // space.
    std::size_t next = i;
    if (!core::text::is_white_space(core::text::next_char(text, next))) return true;
    i = next;
  }
  return false;
}

// The raw scan of text that is not (yet) a whole JSON document.
std::optional<std::string> scan_string(std::string_view text, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 2);
  needle.append(1, '"').append(key).append(1, '"');
  // Only the first place where the quoted key occurs is examined, at whatever depth it stands. If
  // a colon and an opening quote do not follow, the scan gives up.
  std::size_t i = text.find(needle);
  if (i == std::string_view::npos) return std::nullopt;
  i += needle.size();
  if (!skip_white_space(text, i) || text[i] != ':') return std::nullopt;
  ++i;
  if (!skip_white_space(text, i) || text[i] != '"') return std::nullopt;
  ++i;
  std::string value;
  while (i < text.size()) {
    // Copy the run up to the next quote or backslash at once.
    std::size_t stop = text.find_first_of("\"\\", i);
    if (stop == std::string_view::npos) {
      value.append(text.substr(i));
      break;
    }
    value.append(text.substr(i, stop - i));
    // A closing quote ends the scan even when nothing was collected, so `"command": ""` gives an
    // empty string, while a value cut off right after its opening quote gives nothing.
    if (text[stop] == '"') return value;
    if (stop + 1 >= text.size()) break;  // a trailing backslash is dropped
    char e = text[stop + 1];
    switch (e) {
      case '"':
      case '/':
      case '\\': value.push_back(e); break;
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 't': value.push_back('\t'); break;
      default:
        value.push_back('\\');
        value.push_back(e);
        break;
    }
    i = stop + 2;
  }
  // The text ended inside the string. What was read so far is the result, so `"ls \"a` gives `ls
  // "a`.
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> relaxed_string(const std::optional<nlohmann::json>& parsed, std::string_view text,
                                          std::string_view key) {
  // A whole document that lacks the key at its top level, or holds another type there, still falls
  // through to the scan, which can find a string under the same key deeper down.
  if (parsed) {
    if (auto s = string_member(&*parsed, key)) return std::string(*s);
  }
  return scan_string(text, key);
}

// The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", "\n"
// gives one empty line, and empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // The comparison with `start` keeps an empty line from looking at the byte before it, which at
    // the start of the text does not exist.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string tabs_to_spaces(std::string_view text) { return replace_all(std::string(text), "\t", "   "); }

std::string join_lines(const std::vector<std::string>& lines) {
  // Counts one extra byte per line for the line feeds, one more than needed, so the appends below
  // do not reallocate.
  std::size_t size = lines.size();
  for (const auto& l : lines) size += l.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string_view toggle_hint(bool expanded) { return expanded ? "Ctrl+Shift+O to collapse" : "Ctrl+Shift+O to expand"; }

std::string more_lines_marker(std::size_t hidden, bool expanded) {
  return fmt::format("... ({} more lines; {})", hidden, toggle_hint(expanded));
}

// Flags are gathered first because they decide whether a code of 0 is worth a line: 0 alone gives
// nothing, 0 with truncated gives "exit code: 0 [truncated]". Without a code the flags stand
// alone, as in "status: truncated, cancelled".
std::optional<std::string> shell_status_line(const nlohmann::json* details) {
  if (details == nullptr) return std::nullopt;
  std::string flags;
  if (true_member(details, "truncated")) flags = "truncated";
  if (true_member(details, "cancelled")) flags += flags.empty() ? "cancelled" : ", cancelled";
  auto code = i64_member(details, "exitCode");
  if (!code) {
    if (flags.empty()) return std::nullopt;
    return "status: " + flags;
  }
  if (*code == 0 && flags.empty()) return std::nullopt;
  return fmt::format("exit code: {}{}", *code, flags.empty() ? std::string() : " [" + flags + "]");
}

std::string pretty_json(const nlohmann::json& value) { return core::json::to_pretty_text(value); }

}  // namespace detail

namespace helpers {

using detail::split_lines;
using detail::tabs_to_spaces;

std::string text_output(const std::vector<core::types::ContentBlock>& content) {
  std::string out;
  bool first = true;
  for (const auto& block : content) {
    // The separator depends on the block's position, not on its content, so an empty text block
    // still leaves an empty line.
    if (!first) out.push_back('\n');
    first = false;
    if (const auto* t = std::get_if<core::types::ContentBlock::Text>(&block.value)) {
      out.append(t->text);
    } else if (const auto* img = std::get_if<core::types::ContentBlock::Image>(&block.value)) {
      out.append("[image: ").append(img->mime_type).append("]");
    }
  }
  return out;
}

std::string shorten_path(std::string_view path) {
  if (path.empty()) return {};
  auto home = core::env::get("HOME");
  // Without HOME, or when its value is not valid UTF-8, the path is returned as it came.
  if (!home || !core::text::is_valid_utf8(*home)) return std::string(path);
  if (path.size() >= home->size() && path.compare(0, home->size(), *home) == 0) {
    return "~" + std::string(path.substr(home->size()));
  }
  return std::string(path);
}

std::string summarize_inline(std::string_view text, std::size_t max_chars) {
  // Line feeds become the two characters `\n` before counting, so each one uses up two of
  // `max_chars`.
  const std::string one_line = replace_all(std::string(text), "\n", "\\n");
  if (core::text::char_count(one_line) <= max_chars) return one_line;
  // One character is kept for the ellipsis: 70 characters with a limit of 60 give 59 and "…". The
  // zero case is apart because `max_chars - 1` would wrap around to a huge number.
  std::string out(max_chars == 0 ? std::string_view() : core::text::take_chars(one_line, max_chars - 1));
  out.append("…");
  return out;
}

std::string collapse_preview_line(std::string_view text, std::size_t max_chars) {
  return summarize_inline(tabs_to_spaces(text), max_chars);
}

// Blank text gives no lines. With `head_and_tail` the lines keep their full width and the cut
// falls in the middle; otherwise the first lines are shown, each held to 120 characters.
std::vector<std::string> preview_text_lines(std::string_view text, std::size_t max_lines, bool head_and_tail) {
  std::vector<std::string> out;
  if (core::text::is_blank(text)) return out;
  const auto lines = split_lines(text);
  const std::size_t n = lines.size();
  if (n <= max_lines) {
    out.reserve(n);
    for (auto line : lines) {
      out.push_back(head_and_tail ? tabs_to_spaces(line) : collapse_preview_line(line, 120));
    }
    return out;
  }
  if (head_and_tail) {
    // The marker takes one row of the budget: for a limit of 8 and 20 lines, 4 head lines, the
    // marker and 3 tail lines make 8 rows, with 13 hidden. Both ends keep at least one line,
    // however small the limit.
    const std::size_t head = std::max<std::size_t>(max_lines / 2, 1);
    const std::size_t tail = std::max<std::size_t>(max_lines > head + 1 ? max_lines - head - 1 : 0, 1);
    const std::size_t hidden = n > head + tail ? n - head - tail : 0;
    for (std::size_t i = 0; i < head && i < n; ++i) out.push_back(tabs_to_spaces(lines[i]));
    out.push_back(fmt::format("… output truncated ({} lines hidden)", hidden));
    for (std::size_t i = n > tail ? n - tail : 0; i < n; ++i) out.push_back(tabs_to_spaces(lines[i]));
    return out;
  }
  for (std::size_t i = 0; i < max_lines; ++i) out.push_back(collapse_preview_line(lines[i], 120));
  // This branch serves the collapsed view, so the hint is the one for expanding.
  out.push_back(detail::more_lines_marker(n - max_lines, false));
  return out;
}

std::optional<std::string> extract_tool_arg_string_relaxed(std::string_view arguments, std::string_view key) {
  return detail::relaxed_string(detail::parse_arguments(arguments), arguments, key);
}

// Returns a copy, so the result may outlive the JSON value.
std::optional<std::string> arg_str(const nlohmann::json& value, std::string_view key) {
  if (auto s = detail::string_member(&value, key)) return std::string(*s);
  return std::nullopt;
}

}  // namespace helpers

}  // namespace tamsu::tui::tool_preview

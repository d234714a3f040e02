/*
 * Measures, pads, cuts and wraps terminal text by the screen columns it fills instead of by its
 * bytes, with complete escape sequences taking no columns. ansi_sequence_len finds where an escape
 * ends; strip_ansi and truncate_to_width step over text with it, and visible_width measures what
 * strip_ansi leaves. pad_to_width, truncate_to_width and word_wrap then decide from visible_width.
 * No state is shared between calls, and the text functions return new strings.
 */
#include "tamsu/tui/utils.hpp"

#include "tamsu/core/text/controls.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/text/width.hpp"

namespace tamsu::tui {
namespace {

constexpr char kEsc = '\x1b';

// Decodes one character at `i` and advances; a malformed byte gives nullopt
// and advances by one.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  if (core::text::sequence_length(s, i) == 0) {
    ++i;
    return std::nullopt;
  }
  return core::text::next_char(s, i);
}

bool all_printable_ascii(std::string_view s) {
  for (char c : s) {
    // A byte of 0x80 or more is negative where char is signed and above 0x7E where it is not, so
    // one of the two tests rejects it either way.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::optional<std::size_t> ansi_sequence_len(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size() || text[pos] != kEsc) return std::nullopt;
  char kind = text[pos + 1];
  if (kind == '[') {
    for (std::size_t k = pos + 2; k < text.size(); ++k) {
      auto c = static_cast<unsigned char>(text[k]);
      // The first byte from 0x40 to 0x7E ends the sequence and counts in the length: in "\x1b[31m"
      // at pos 0 the m sits at k = 4, so the result is 5.
      if (c >= 0x40 && c <= 0x7E) return k - pos + 1;
    }
    return std::nullopt;
  }
  if (kind == ']' || kind == '_') {
    for (std::size_t k = pos + 2; k < text.size(); ++k) {
      if (text[k] == '\x07') return k - pos + 1;
      if (text[k] == kEsc && k + 1 < text.size() && text[k + 1] == '\\') return k - pos + 2;
    }
  }
  // Reached for an unterminated string sequence and for other escape kinds; strip_ansi then keeps
  // the ESC as an ordinary byte.
  return std::nullopt;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == kEsc) {
      if (auto n = ansi_sequence_len(text, i)) {
        i += *n;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::size_t char_width(char32_t cp) { return core::text::char_width(cp); }

std::size_t visible_width(std::string_view text) {
  // Here bytes equal columns. ESC and tab lie below 0x20, so text holding either takes the slow
  // path.
  if (all_printable_ascii(text)) return text.size();
  std::string plain = strip_ansi(text);
  std::size_t width = 0;
  for (std::size_t i = 0; i < plain.size();) {
    auto cp = next_code_point(plain, i);
    if (!cp) {
      width += 1;  // shown as a replacement character
    } else if (*cp == '\t') {
      // Three columns match the three spaces that plain_row_text puts in place of a tab.
      width += 3;
    } else {
      width += char_width(*cp);
    }
  }
  return width;
}

std::string pad_to_width(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t have = visible_width(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string truncate_to_width(std::string_view text, std::size_t width) {
  if (visible_width(text) <= width) return std::string(text);
  if (width == 0) return {};
  std::size_t keep = width == 1 ? 1 : width - 1;
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < keep;) {
    if (text[i] == kEsc) {
      if (auto n = ansi_sequence_len(text, i)) {
        // Escapes are copied whole and leave count alone, so styling begun before the cut still
        // applies.
        out.append(text.substr(i, *n));
        i += *n;
        continue;
      }
    }
    std::size_t start = i;
    auto cp = next_code_point(text, i);
    std::size_t w = !cp ? 1 : (*cp == '\t' ? 0 : char_width(*cp));
    // Tested before the append, so a two-column character with one column left is dropped whole,
    // not split.
    if (count + w > keep) break;
    count += w;
    out.append(text.substr(start, i - start));
  }
  // The reset comes first because the cut may have lost the text's own closing sequence.
  out.append("\x1b[0m\u2026");
  return out;
}

std::string sanitize_terminal_text(std::string_view text) {
  return core::text::show_controls(text, core::text::KeptControls::styling);
}

std::vector<std::string> word_wrap(std::string_view text, std::size_t width) {
  if (width == 0) return {std::string(text)};
  auto finish = [](std::string& line) {
    auto end = line.find_last_not_of(" \t");
    line.erase(end == std::string::npos ? 0 : end + 1);
  };
  std::vector<std::string> lines;
  std::string current;
  std::size_t current_width = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t space = text.find(' ', begin);
    // A piece keeps its trailing space: "ab cd" gives "ab " and "cd". A word wider than width is
    // not split but gets a line to itself.
    std::size_t end = space == std::string_view::npos ? text.size() : space + 1;
    std::string_view piece = text.substr(begin, end - begin);
    std::size_t piece_width = visible_width(piece);
    if (current_width > 0 && current_width + piece_width > width) {
      finish(current);
      lines.push_back(std::move(current));
      current.clear();
      current_width = 0;
    }
    current.append(piece);
    current_width += piece_width;
    begin = end;
  }
  // Empty text still yields one empty line.
  if (!current.empty() || lines.empty()) {
    finish(current);
    lines.push_back(std::move(current));
  }
  return lines;
}

std::string plain_row_text(std::string_view text) { return replace_all(strip_ansi(text), "\t", "   "); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without advancing done, so the loop below would not
  // end.
  if (from.empty()) return text;
  std::size_t at = text.find(from);
  if (at == std::string::npos) return text;
  // One pass into a new text: replacing in place would move the rest of a
  // large output once for every match.
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (; at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done).append(to);
    // The search resumes after the match and never reads inserted text: "aaa" with "aa" to "b"
    // gives "ba".
    done = at + from.size();
  }
  out.append(text, done, std::string::npos);
  return out;
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (core::text::is_white_space(core::text::next_char(text, i))) return true;
  }
  return false;
}

}  // namespace tamsu::tui

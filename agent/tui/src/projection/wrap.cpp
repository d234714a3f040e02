// Cutting text into rows of a width: escape sequences take no room, styling
// carries over, rows break after white space where they can.

#include <algorithm>
#include <vector>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/text/width.hpp"
#include "tamsu/tui/projection/projection.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui::projection {
namespace {

// A stretch of the line that is never cut: one character or one whole escape sequence, with its
// byte range and its width in columns.
struct Element {
  std::size_t begin = 0, end = 0;
  std::size_t width = 0;
  bool sgr = false;
  bool reset = false;
  bool white_space = false;
};

std::vector<Element> elements_of(std::string_view line) {
  std::vector<Element> out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    Element e;
    e.begin = i;
    if (line[i] == '\x1b') {
      if (auto n = ansi_sequence_len(line, i)) {
        std::string_view seq = line.substr(i, *n);
        // Only sequences of the form ESC [ ... m change styling. Others keep their place in the
        // text but are not carried over to later rows.
        e.sgr = seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm';
        e.reset = seq == "\x1b[0m" || seq == "\x1b[m";
        i += *n;
      } else {
        ++i;  // a lone ESC: an element of its own, no room
      }
      e.end = i;
      out.push_back(e);
      continue;
    }
    char32_t cp = core::text::next_char(line, i);
    e.end = i;
    // Control characters, DEL and the range 128 to 159 take no column.
    if (cp < 32 || cp == 127 || (cp >= 128 && cp < 160)) {
      e.width = 0;
    } else if (cp < 127) {
      e.width = 1;
    } else {
      e.width = core::text::char_width(cp);
    }
    e.white_space = core::text::is_white_space(cp);
    out.push_back(e);
  }
  return out;
}

// The style is the chain of sequences since the last plain reset, replayed as it was written. A
// combined one such as "0;1" is appended and does its own resetting when replayed.
void apply_style(std::string& style, std::string_view line, const Element& e) {
  if (!e.sgr) return;
  if (e.reset) {
    style.clear();
  } else {
    style.append(line.substr(e.begin, e.end - e.begin));
  }
}

}  // namespace

// Fills each row up to its room and breaks after the last white space that fitted, or in mid-word
// when there was none. "hello world" at width 8 reads up to "hello wo", goes back to the break
// after the space and gives "hello" and "world". Both prefixes count towards the width.
std::vector<std::string> wrap_visual_line(std::string_view line, std::size_t width, std::string_view first_prefix,
                                          std::string_view continuation_prefix) {
  if (line.empty()) return {std::string(first_prefix)};
  const std::vector<Element> elems = elements_of(line);
  // A prefix as wide as the row still leaves one column, so text goes on being placed.
  const std::size_t first_room = width > visible_width(first_prefix) ? width - visible_width(first_prefix) : 1;
  const std::size_t cont_room =
      width > visible_width(continuation_prefix) ? width - visible_width(continuation_prefix) : 1;
  std::vector<std::string> rows;
  std::string style;
  std::size_t pos = 0;
  bool first = true;
  while (pos < elems.size()) {
    std::string_view prefix = first ? first_prefix : continuation_prefix;
    const std::size_t room = first ? first_room : cont_room;
    first = false;
    const std::string start_style = style;
    std::string cur = style;
    std::size_t used = 0, i = pos;
    std::optional<std::size_t> brk;
    std::string brk_style;
    // Elements without width fit even on a full row, so a combining mark or a closing colour code
    // stays with the text before it.
    while (i < elems.size() && used + elems[i].width <= room) {
      used += elems[i].width;
      apply_style(cur, line, elems[i]);
      ++i;
      if (elems[i - 1].white_space) {
        brk = i;
        // The style is saved with the break, because sequences read after it belong to the next
        // row.
        brk_style = cur;
      }
    }
    std::size_t end;
    std::size_t next;
    if (i == elems.size()) {
      end = next = i;
      style = cur;
    } else if (brk && *brk > pos) {
      end = *brk;
      next = *brk;
      while (next < elems.size() && elems[next].white_space) ++next;
      style = brk_style;
    } else if (i == pos) {
      end = next = pos + 1;
      apply_style(cur, line, elems[pos]);
      style = cur;
    } else {
      end = next = i;
      style = cur;
    }
    bool sgr_met = false;
    for (std::size_t k = pos; k < end; ++k) sgr_met = sgr_met || elems[k].sgr;
    std::string_view text = line.substr(elems[pos].begin, elems[end - 1].end - elems[pos].begin);
    std::string row(prefix);
    // A styled row replays the style it starts with and ends in a reset, so it can be drawn alone
    // and its colours do not run into the next row.
    if (!start_style.empty() || sgr_met) {
      std::size_t keep = text.find_last_not_of(" \t");
      row.append(start_style);
      row.append(text.substr(0, keep == std::string_view::npos ? 0 : keep + 1));
      row.append("\x1b[0m");
    } else {
      row.append(core::text::trim_end(text));
    }
    rows.push_back(std::move(row));
    pos = next;
  }
  return rows;
}

namespace {
// Calls f for each line without its newline. Empty text counts as one empty line, and a trailing
// newline adds one: "a\n" gives "a" and "".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}
}  // namespace

// The first prefix goes on the very first row only; later lines of the text begin with the
// continuation prefix.
std::vector<std::string> wrap_with_prefix(std::string_view text, std::size_t width, std::string_view first_prefix,
                                          std::string_view continuation_prefix) {
  std::vector<std::string> rows;
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    auto part = wrap_visual_line(line, width, first ? first_prefix : continuation_prefix, continuation_prefix);
    first = false;
    for (auto& r : part) rows.push_back(std::move(r));
  });
  if (rows.empty()) rows.emplace_back(first_prefix);
  return rows;
}

// Finds the column under which a note's wrapped rows continue. In "  -v  verbose output" the
// second column starts at 6, so at width 80 the hang is 6. At width 25 that leaves fewer than
// kMinRoom columns, so the line's own indent of 2 is used; at width 21 even that is too much and
// the hang is 0.
std::size_t note_hanging_indent(std::string_view line, std::size_t width) {
  constexpr std::size_t kMinRoom = 20;
  const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
  std::size_t column = indent;
  if (indent > 0) {
    const std::size_t gap = line.find("  ", indent);
    const std::size_t text = gap == std::string_view::npos ? gap : line.find_first_not_of(' ', gap);
    if (text != std::string_view::npos) column = visible_width(line.substr(0, text));
  }
  if (column + kMinRoom > width) column = indent;
  return column + kMinRoom > width ? 0 : column;
}

// The hang is worked out for each line by itself, so option lists with different columns can share
// one note.
std::vector<std::string> wrap_note_lines(std::string_view text, std::size_t width) {
  std::vector<std::string> rows;
  for_each_line(text, [&](std::string_view line) {
    const std::string hang(note_hanging_indent(line, width), ' ');
    for (auto& r : wrap_visual_line(line, width, "", hang)) rows.push_back(std::move(r));
  });
  return rows;
}

std::vector<std::string> wrap_visual_preview_lines(std::string_view text, std::size_t width) {
  std::vector<std::string> rows;
  for_each_line(text, [&](std::string_view line) {
    for (auto& r : wrap_visual_line(line, width, "", "")) rows.push_back(std::move(r));
  });
  if (rows.empty()) rows.emplace_back();
  return rows;
}

}  // namespace tamsu::tui::projection

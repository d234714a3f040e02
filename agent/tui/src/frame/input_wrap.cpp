#include "tamsu/tui/frame/input_wrap.hpp"

#include <optional>
#include <utility>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/text/width.hpp"

namespace tamsu::tui::frame {

InputWrap measure_input(std::string_view text, std::size_t cursor, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  InputWrap out;
  std::string line;
  std::size_t col = 0, row = 0;
  std::optional<std::pair<std::size_t, std::size_t>> at;
  auto push = [&] {
    out.lines.push_back(std::move(line));
    line.clear();
    col = 0;
    ++row;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = core::text::next_char(text, i);
    if (!at && start == cursor) at = {row, col};
    if (cp == '\n') {
      push();
      continue;
    }
    // A combining mark or joiner takes no cell of its own on the terminal:
    // it stays with the character before it, or the cursor lands a column
    // too far and the mark is wrapped away from its letter.
    const std::size_t w = cp < 160 ? 1 : core::text::char_width(cp);
    if (w == 0 && !out.lines.empty() && line.empty() && col == 0 && start > 0 && text[start - 1] != '\n') {
      out.lines.back().append(text.substr(start, i - start));
      continue;
    }
    if (col + w > width && !line.empty()) push();
    line.append(text.substr(start, i - start));
    col += w;
    if (w > 0 && col >= width) push();
  }
  out.lines.push_back(std::move(line));
  if (cursor == text.size()) {
    out.cursor_row = row;
    out.cursor_col = col;
  } else if (at) {
    out.cursor_row = at->first;
    out.cursor_col = at->second;
  }
  return out;
}

}  // namespace tamsu::tui::frame

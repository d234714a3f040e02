#pragma once
// The input text wrapped into box rows, with its cursor.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tui::frame {

struct InputWrap {
  std::vector<std::string> lines;  // plain characters
  std::size_t cursor_row = 0;
  std::size_t cursor_col = 0;  // in cells
};

// `cursor` is a byte offset into `text`; a width below 1 counts as 1. The box
// never treats a character as zero-width.
InputWrap measure_input(std::string_view text, std::size_t cursor, std::size_t width);

}  // namespace tamsu::tui::frame

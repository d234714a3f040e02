#pragma once
// One composed screen and how it is built from the UI state: regions laid in
// top to bottom, the sign-in overlay over everything, the cursor where the
// focused text field wants it. Also the input box borders and the column
// slicer of copied selections.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsu::tui {
class TuiState;
}

namespace tamsu::tui::frame {

struct CursorPos {
  std::uint16_t x = 0, y = 0;  // column, row; zero-based
  bool operator==(const CursorPos&) const = default;
};

struct FrameBuffer {
  std::vector<std::string> lines;   // one complete row per terminal row
  std::optional<CursorPos> cursor;  // absent: hidden
};

FrameBuffer build_frame(const TuiState& state);

// A row of "─" (or "─── ↑ 3 more " and then "─"), in `colour`, reset at the end.
std::string format_border_top(std::size_t width, std::size_t hidden, std::string_view colour);
std::string format_border_bottom(std::size_t width, std::size_t hidden, std::string_view colour);

// The characters of plain text lying in the cell columns [first, end).
std::string slice_by_visible_columns(std::string_view text, std::size_t first, std::size_t end);

}  // namespace tamsu::tui::frame

#pragma once
// The input region drawn: the bordered input box, the approval dialog in its
// place, and the sign-in panel laid over the whole screen.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/tui/frame/frame.hpp"
#include "tamsu/tui/frame/input_wrap.hpp"

namespace tamsu::tui {
class TuiState;
}

namespace tamsu::tui::input {

struct RegionRows {
  std::vector<std::string> lines;
  std::optional<frame::CursorPos> cursor;
};

RegionRows render_input(const TuiState& state, std::size_t top, std::size_t width, std::size_t height,
                        const frame::InputWrap& wrap);
RegionRows render_approval_input(const TuiState& state, std::size_t top, std::size_t width, std::size_t height);

struct Overlay {
  std::vector<std::pair<std::size_t, std::string>> rows;  // screen row, whole line
  std::optional<frame::CursorPos> cursor;
};
// Nothing without an open sign-in dialog or on a screen under 20 x 8.
std::optional<Overlay> render_auth_dialog(const TuiState& state, std::size_t width, std::size_t height);

// The text word-wrapped to the width, or one empty line for an empty text.
void push_wrapped_line(std::vector<std::string>& lines, std::string_view text, std::size_t width);

}  // namespace tamsu::tui::input

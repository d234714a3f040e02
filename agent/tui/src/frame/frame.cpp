/*
 * Builds one full screen of terminal rows from the UI state. The frame starts as blank rows, and
 * the header, transcript, status, footer and input are then laid over it at the positions the
 * layout gives. The auth overlay comes last, so its rows and its cursor win over what was laid
 * before. The border and column helpers below work on strings alone and read no UI state apart
 * from the theme.
 */
#include "tamsu/tui/frame/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/text/width.hpp"
#include "tamsu/tui/footer.hpp"
#include "tamsu/tui/frame/input_wrap.hpp"
#include "tamsu/tui/frame/transcript_rows.hpp"
#include "tamsu/tui/input/input_box.hpp"
#include "tamsu/tui/input/render.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui::frame {
namespace {

// Rows that would fall below the frame are dropped, so a layout taller than the screen writes
// nothing out of bounds.
void lay_in(std::vector<std::string>& frame, std::size_t y, std::vector<std::string> rows) {
  for (std::size_t i = 0; i < rows.size() && y + i < frame.size(); ++i) frame[y + i] = std::move(rows[i]);
}

// The label is measured in columns, because each "─" takes three bytes. With width 20 and 3 hidden
// rows, "─── ↑ 3 more " takes 13 columns and 7 dashes follow. A label wider than the width is not
// cut.
std::string border(std::size_t width, std::size_t hidden, std::string_view colour, std::string_view arrow) {
  std::string line;
  if (hidden == 0) {
    for (std::size_t i = 0; i < width; ++i) line += "─";
  } else {
    line = fmt::format("─── {} {} more ", arrow, hidden);
    const std::size_t used = visible_width(line);
    for (std::size_t i = used; i < width; ++i) line += "─";
  }
  return fmt::format("{}{}{}", colour, line, theme().reset);
}

}  // namespace

FrameBuffer build_frame(const TuiState& state) {
  const std::size_t W = state.width, H = state.height;
  const auto visible = input::visible_input_text(state.input, state.cursor, state.cwd);
  // Text and cursor must both come from the visible form, since an offset into the raw input need
  // not fit it.
  const auto wrap = measure_input(visible.text, visible.cursor, std::max<std::size_t>(W, 1));
  const auto layout = state.current_layout();
  FrameBuffer frame;
  frame.lines.assign(H, pad_to_width("", W));
  lay_in(frame.lines, layout.header.y, render_header(state, layout.header.width));
  lay_in(frame.lines, layout.transcript.y,
         render_transcript(state, state.projection.rows(), layout.transcript.width, layout.transcript.height));
  if (layout.status.height != 0) {
    lay_in(frame.lines, layout.status.y, render_status_lines(state, layout.status.width, layout.status.height));
  }
  lay_in(frame.lines, layout.bottom.y, render_footer(state, layout.bottom.width, layout.bottom.height));
  std::optional<CursorPos> input_cursor;
  if (state.auth_dialog) {
    lay_in(frame.lines, layout.input.y, std::vector<std::string>(layout.input.height, std::string(W, ' ')));
  } else {
    auto region = state.approval_dialog
                      ? input::render_approval_input(state, layout.input.y, layout.input.width, layout.input.height)
                      : input::render_input(state, layout.input.y, layout.input.width, layout.input.height, wrap);
    lay_in(frame.lines, layout.input.y, std::move(region.lines));
    input_cursor = region.cursor;
  }
  frame.cursor = input_cursor;
  if (auto overlay = input::render_auth_dialog(state, W, H)) {
    for (auto& [row, text] : overlay->rows) {
      if (row < H) frame.lines[row] = std::move(text);
    }
    frame.cursor = overlay->cursor;
  }
  return frame;
}

std::string format_border_top(std::size_t width, std::size_t hidden, std::string_view colour) {
  return border(width, hidden, colour, "↑");
}

std::string format_border_bottom(std::size_t width, std::size_t hidden, std::string_view colour) {
  return border(width, hidden, colour, "↓");
}

// Keeps the columns from a up to, but not including, e. A wide character that straddles a is kept
// whole: for "世x" with a = 1 and e = 3, both characters come out. A zero-width character is kept
// only once the position is past a, so a mark does not outlive a letter that was cut off.
std::string slice_by_visible_columns(std::string_view text, std::size_t a, std::size_t e) {
  std::string out;
  if (a >= e) return out;
  std::size_t p = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (p >= e) break;
    const std::size_t from = i;
    const char32_t cp = core::text::next_char(text, i);
    const std::size_t wd = cp < 32 || (cp >= 127 && cp < 160) ? 0 : cp < 127 ? 1 : core::text::char_width(cp);
    if (wd > 0) {
      if (p < e && p + wd > a) {
        out.append(text.substr(from, i - from));
        p += wd;
        if (p >= e) break;
        continue;
      }
      p += wd;
    } else if (a < p && p < e) {
      out.append(text.substr(from, i - from));
    }
  }
  return out;
}

}  // namespace tamsu::tui::frame

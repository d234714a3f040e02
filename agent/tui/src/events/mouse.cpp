// The wheel scrolls the transcript, a click toggles a block, and in
// selection mode a drag selects transcript text that is copied on release.

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/frame/frame.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace {

using projection::RowKind;
using terminal::MouseButton;
using terminal::MouseEventKind;
using transcript::BlockKind;

constexpr std::size_t kWheelRows = 3;

}  // namespace

// Maps a screen row to a projection row, or to nullopt outside the transcript area. With the area
// at y 2 and viewport.top 40, screen row 5 gives index 43. A hit that is not usable lies on a
// separator or below the last row, so callers must test usable before they index rows with it.
std::optional<TranscriptRowHit> TuiState::transcript_row_at_screen_row(std::uint16_t row) const {
  const auto area = current_layout().transcript;
  if (row < area.y || row >= area.y + area.height) return std::nullopt;
  const std::size_t index = std::min(viewport.top, viewport.total) + (row - area.y);
  const auto& rows = projection.rows();
  const bool usable = index < rows.size() && rows[index].kind != RowKind::Separator;
  return TranscriptRowHit{index, usable};
}

// Gives the selected part of one row as a half-open range of visible columns, or nullopt if
// nothing on it is selected. The pairs compare by row first, so a drag upwards is swapped into
// reading order. Dragging from row 7, column 4 to row 5, column 10 selects row 5 from column 10 to
// its end, all of row 6, and columns 0 to 5 of row 7.
std::optional<std::pair<std::size_t, std::size_t>> TuiState::selection_span_for_row(std::size_t index) const {
  if (!selection.complete()) return std::nullopt;
  auto start = std::make_pair(*selection.anchor_row, *selection.anchor_column);
  auto end = std::make_pair(*selection.cursor_row, *selection.cursor_column);
  if (end < start) std::swap(start, end);
  const auto& rows = projection.rows();
  if (index < start.first || index > end.first || index >= rows.size()) return std::nullopt;
  if (rows[index].kind == RowKind::Separator) return std::nullopt;
  const std::size_t w = visible_width(plain_row_text(rows[index].text));
  std::size_t from = 0, to = w;
  if (start.first == end.first) {
    from = std::min(start.second, w);
    // The cell under the cursor belongs to the selection, hence the + 1; the cap at w keeps the
    // range within the text.
    to = std::min(end.second + 1, w);
  } else if (index == start.first) {
    from = std::min(start.second, w);
  } else if (index == end.first) {
    to = std::min(end.second + 1, w);
  }
  // Reached on an empty row, or when the selection starts to the right of the row's text.
  if (from >= to) return std::nullopt;
  return std::make_pair(from, to);
}

void TuiState::scroll_transcript(bool up, std::size_t rows) {
  if (up) {
    // Stops at 0, since the unsigned subtraction would wrap around.
    viewport.top = viewport.top > rows ? viewport.top - rows : 0;
    viewport.follow = false;
    if (transcript_mode) {
      auto visible = visible_header_blocks();
      if (!visible.empty()) {
        focused_block = visible.front();
        viewport.anchor_block = focused_block;
        auto rows = projection.rows_for_block(*focused_block);
        viewport.cursor_row = projection.header_row_for_block(*focused_block);
        if (!viewport.cursor_row && rows) viewport.cursor_row = rows->start;
      }
    }
  } else {
    // The topmost row at which the last page still fills the view; 0 when everything fits.
    const std::size_t highest = viewport.total > viewport.height ? viewport.total - viewport.height : 0;
    viewport.top = std::min(viewport.top + rows, highest);
    // Coming within half a page of the end snaps to it and resumes following. With 100 rows and a
    // height of 20, highest is 80: scrolling down 3 from 68 gives 71, and 71 + 10 reaches 80,
    // while 66 ends at 69 and stays there.
    if (viewport.top + viewport.height / 2 >= highest) {
      viewport.top = highest;
      viewport.follow = true;
    }
    if (transcript_mode) {
      // Reaching the end also leaves transcript mode. The early return keeps the cleared status
      // from being overwritten by the scroll line below.
      if (viewport.follow) {
        transcript_mode = false;
        status.clear();
        needs_render = true;
        return;
      }
      auto visible = visible_header_blocks();
      if (!visible.empty()) {
        focused_block = visible.back();
        viewport.anchor_block = focused_block;
        auto rows = projection.rows_for_block(*focused_block);
        viewport.cursor_row = projection.header_row_for_block(*focused_block);
        if (!viewport.cursor_row && rows) viewport.cursor_row = rows->start;
      }
    }
  }
  // Built last, because the text quotes viewport.top and viewport.follow as just updated.
  status = transcript_scroll_status_line();
  needs_render = true;
}

void TuiState::on_mouse(const terminal::MouseEvent& mouse) {
  const auto hit = transcript_row_at_screen_row(mouse.row);
  const std::size_t column =
      mouse.column > current_layout().transcript.x ? mouse.column - current_layout().transcript.x : 0;
  if (mouse.kind == MouseEventKind::ScrollUp || mouse.kind == MouseEventKind::ScrollDown) {
    if (hit) scroll_transcript(mouse.kind == MouseEventKind::ScrollUp, kWheelRows);
    return;
  }
  const bool left = mouse.button == MouseButton::Left;
  // Every path through this branch returns, so a click in selection mode cannot toggle a block.
  if (selection_mode) {
    const bool on_row = hit && hit->usable;
    if (mouse.kind == MouseEventKind::Down && left) {
      if (!on_row) return;
      // Anchor and cursor start on the same cell, so a press and release without a drag selects
      // one column.
      selection.anchor_row = selection.cursor_row = hit->index;
      selection.anchor_column = selection.cursor_column = column;
      needs_render = true;
    } else if (mouse.kind == MouseEventKind::Drag && left) {
      if (!on_row || !selection.anchor_row) return;
      selection.cursor_row = hit->index;
      selection.cursor_column = column;
      needs_render = true;
    } else if (mouse.kind == MouseEventKind::Up && left) {
      if (!selection.anchor_row) return;
      // A release off the usable rows keeps the cursor where the last drag left it and still
      // finishes the copy.
      if (on_row) {
        selection.cursor_row = hit->index;
        selection.cursor_column = column;
      }
      if (selection.anchor_row && selection.cursor_row) {
        const std::size_t from = std::min(*selection.anchor_row, *selection.cursor_row);
        const std::size_t to = std::max(*selection.anchor_row, *selection.cursor_row);
        const auto& rows = projection.rows();
        std::string joined;
        std::size_t pieces = 0;
        for (std::size_t i = from; i <= to && i < rows.size(); ++i) {
          if (rows[i].kind == RowKind::Separator) continue;
          auto span = selection_span_for_row(i);
          // Separators and rows with an empty span add neither text nor a line break, and pieces
          // leaves them out of the reported count.
          if (!span) continue;
          if (pieces++ > 0) joined += '\n';
          joined += frame::slice_by_visible_columns(plain_row_text(rows[i].text), span->first, span->second);
        }
        if (!core::text::is_blank(joined)) {
          pending_clipboard = std::move(joined);
          status = fmt::format("Copied selection ({} line(s))", pieces);
        } else {
          status = "selection empty";
        }
      }
      // Must come after the loop, as selection_span_for_row reads the selection.
      selection.clear();
      needs_render = true;
    }
    return;
  }
  if (mouse.kind != MouseEventKind::Down || !left || !hit || !hit->usable) return;
  const auto& row = projection.rows()[hit->index];
  const auto* block = transcript.block(row.block);
  if (!block) return;
  // These kinds toggle on a click anywhere in their rows; the others react on their header row
  // alone, so clicking body text does not fold it.
  const bool whole =
      block->kind == BlockKind::ToolCall || block->kind == BlockKind::ToolOutput ||
      (block->kind == BlockKind::Note && (block->title == "branch summary" || block->title == "compaction"));
  // A block without header rows has no header to click: its first body row
  // is body.
  const bool header = row.kind == RowKind::Header && projection.header_row_for_block(row.block) == hit->index;
  if (whole || header) toggle_block(row.block);
}

}  // namespace tamsu::tui

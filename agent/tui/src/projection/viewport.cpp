/*
 * Keeps the view steady while the rows under it change. A capture notes a block and how many rows
 * its start lies below the top; once the transcript is projected again, preserve_anchor moves the
 * top so the block stands there again. The capture therefore has to precede the new projection.
 */
#include "tamsu/tui/projection/viewport.hpp"

#include <algorithm>

namespace tamsu::tui::projection {

namespace {
std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }
}  // namespace

std::optional<ViewportAnchor> ViewportState::capture_top_anchor(const TranscriptProjection& projection) const {
  if (top >= projection.rows().size()) return std::nullopt;
  BlockId block = projection.rows()[top].block;
  auto start = projection.header_row_for_block(block).value_or(top);
  return ViewportAnchor{block, sat_sub(start, top)};
}

std::optional<ViewportAnchor> ViewportState::capture_header_anchor(const TranscriptProjection& projection,
                                                                   BlockId block) const {
  auto start = projection.header_row_for_block(block);
  if (!start) return std::nullopt;
  return ViewportAnchor{block, sat_sub(*start, top)};
}

void ViewportState::clamp_cursor(std::size_t rows) {
  if (cursor_row) cursor_row = std::min(*cursor_row, sat_sub(rows, 1));
}

// A block at row 12 with the top at 10 was captured with offset 2; if it now starts at 20, the top
// becomes 18, capped so the last screen stays full.
void ViewportState::preserve_anchor(const TranscriptProjection& projection, const ViewportAnchor& anchor) {
  total = projection.row_count;
  std::size_t wanted;
  if (auto r = projection.rows_for_block(anchor.block)) {
    wanted = sat_sub(r->start, anchor.offset);
  } else if (follow) {
    top = sat_sub(total, height);
    return;
  } else {
    wanted = top;
  }
  top = std::min(wanted, sat_sub(total, height));
  clamp_cursor(total);
}

}  // namespace tamsu::tui::projection

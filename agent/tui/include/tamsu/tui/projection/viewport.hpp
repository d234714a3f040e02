#pragma once
// Which projection rows are on screen, and how the view keeps its place when
// the projection changes.

#include <cstddef>
#include <optional>

#include "tamsu/tui/projection/projection.hpp"

namespace tamsu::tui::projection {

struct ViewportAnchor {
  BlockId block;
  std::size_t offset = 0;  // rows from the top of the screen down to the block's first row
  bool operator==(const ViewportAnchor&) const = default;
};

struct ViewportState {
  std::optional<std::size_t> cursor_row;
  std::optional<BlockId> anchor_block;
  std::size_t top = 0;
  std::size_t height = 0;
  std::size_t total = 0;
  bool follow = true;

  std::optional<ViewportAnchor> capture_top_anchor(const TranscriptProjection& projection) const;
  std::optional<ViewportAnchor> capture_header_anchor(const TranscriptProjection& projection, BlockId block) const;
  void preserve_anchor(const TranscriptProjection& projection, const ViewportAnchor& anchor);
  // Limits a set cursor row to the last of `rows` rows (0 when there are none).
  void clamp_cursor(std::size_t rows);
};

}  // namespace tamsu::tui::projection

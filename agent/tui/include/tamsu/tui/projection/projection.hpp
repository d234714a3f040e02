#pragma once
// The transcript turned into numbered screen rows for one width, with a
// per-block cache so that a streamed delta renders only the block it changed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/tui/content_renderer.hpp"
#include "tamsu/tui/transcript/transcript.hpp"

namespace tamsu::tui::projection {

using transcript::BlockId;

enum class RowKind : std::uint8_t { Header = 0, Content = 1, Separator = 2 };

struct ProjectedRow {
  // In its block's rendered lines, which the projection holding the row keeps.
  std::string_view text;
  std::size_t index = 0;
  BlockId block;
  std::size_t depth = 0;
  RowKind kind = RowKind::Content;
};

// Half-open ranges; the separator after a block is not part of them.
struct BlockRows {
  std::size_t start = 0, end = 0, header_start = 0, header_end = 0, content_start = 0, content_end = 0;
  bool operator==(const BlockRows&) const = default;
};

struct CachedBlockRows {
  std::vector<std::string> header_lines;
  std::vector<std::string> content_lines;
  std::size_t depth = 0;
};

// Each block's rendered lines, shared by the projections whose rows show them:
// a row's text is held once, in its block's lines.
using BlockLines = std::shared_ptr<const CachedBlockRows>;
using BlockLinesCache = std::map<BlockId, BlockLines>;

// Copies share their rows: an unchanged re-projection costs no row copies.
class TranscriptProjection {
 public:
  TranscriptProjection();

  const std::vector<ProjectedRow>& rows() const { return body_->rows; }
  const std::map<BlockId, BlockRows>& block_rows() const { return body_->block_rows; }
  std::size_t width = 0;
  std::size_t row_count = 0;

  std::optional<BlockRows> rows_for_block(BlockId block) const;
  std::optional<std::size_t> header_row_for_block(BlockId block) const;
  void insert_block_rows(BlockId block, BlockRows rows);
  // How many blocks' lines the projection holds.
  std::size_t lines_held() const { return body_->lines.size(); }
  // Whether both share one set of rows.
  bool shares_rows_with(const TranscriptProjection& other) const { return body_ == other.body_; }

  struct Parts {
    std::vector<ProjectedRow> rows;
    std::map<BlockId, BlockRows> block_rows;
    // The lines the rows' texts are in: those of each composed block, in order.
    std::vector<BlockLines> lines;
  };
  // Builds a projection from its rows and ranges, and the lines the rows'
  // texts are in (none where they point at text that outlives the projection).
  static TranscriptProjection make(std::vector<ProjectedRow> rows, std::map<BlockId, BlockRows> block_rows,
                                   std::size_t width, std::vector<BlockLines> lines = {});
  // The parts of `projection` to build on: moved out when no other copy
  // shares them, else copied (the lines shared).
  static Parts take_parts(TranscriptProjection projection);

 private:
  using Body = Parts;
  std::shared_ptr<const Body> body_;
};

using VisibleBlocks = std::vector<std::pair<BlockId, std::size_t>>;

// Builds each projection on the last one: when the transcript changed only by
// edits and by blocks appended since (a delta, a new answer, a tool's output),
// only those blocks are rendered and only the rows from the first of them on
// are composed again, so a frame's cost does not grow with the history. A
// width, an expanded set or a layout stamp of the transcript unlike the last
// visits every block once more.
class TranscriptProjector {
 public:
  explicit TranscriptProjector(std::shared_ptr<const ContentRenderer> renderer);

  // Takes the transcript's changed blocks (`Transcript::take_changed`).
  TranscriptProjection project(transcript::Transcript& transcript, std::size_t width,
                               const std::set<BlockId>& expanded);

  const ContentRenderer& renderer() const { return *renderer_; }
  // Blocks rendered by the last call of `project` (a measure of its work).
  std::size_t last_rendered_blocks() const { return last_rendered_; }

 private:
  TranscriptProjection project_all(const transcript::Transcript& transcript, const std::vector<BlockId>& changed);
  // Places the blocks appended since the last projection among the visible
  // ones, each after its parent's last shown descendant; false when they
  // cannot be placed (the transcript holds fewer blocks than were placed).
  bool place_appended(const transcript::Transcript& transcript);
  void render_block(const transcript::Transcript& transcript, std::size_t k);
  bool shown(BlockId id) const;

  std::shared_ptr<const ContentRenderer> renderer_;
  VisibleBlocks visible_;
  // The index in `visible_` of each block by its id; kHidden when not shown.
  std::vector<std::size_t> position_;
  TranscriptProjection last_;
  BlockLinesCache cache_;
  std::size_t width_ = 0;
  std::set<BlockId> expanded_;
  std::uint64_t layout_stamp_ = 0;
  std::uint64_t seen_id_ = 0;  // the last block id placed
  std::size_t last_rendered_ = 0;
};

TranscriptProjection compose_projection(std::size_t width, const VisibleBlocks& visible, const BlockLinesCache& cache);
// `previous` with the rows from the visible block `first` on composed again:
// the blocks before it and their rows are those of `previous`.
TranscriptProjection recompose_projection_from(TranscriptProjection previous, std::size_t first,
                                               const VisibleBlocks& visible, const BlockLinesCache& cache);

void collect_visible_block_recursive(const transcript::Transcript& transcript, BlockId block, std::size_t depth,
                                     VisibleBlocks& out);

std::vector<std::string> render_header_lines(const transcript::TranscriptBlock& block, std::size_t width);
std::vector<std::string> render_content_lines(const transcript::TranscriptBlock& block, std::size_t width,
                                              std::size_t depth, const ContentRenderer& renderer);
std::vector<std::string> render_collapsed_content_lines(const transcript::TranscriptBlock& block, std::size_t width);
std::string compaction_display_text(std::string_view text);
std::vector<std::string> wrap_with_prefix(std::string_view text, std::size_t width, std::string_view first_prefix,
                                          std::string_view continuation_prefix);
// One line cut into rows of the width; SGR styling is carried from row to row.
std::vector<std::string> wrap_visual_line(std::string_view line, std::size_t width, std::string_view first_prefix,
                                          std::string_view continuation_prefix);
std::vector<std::string> wrap_visual_preview_lines(std::string_view text, std::size_t width);
// The column where the wrapped rows of a note's line continue. An indented
// line with a gap of two or more spaces inside it is a two-column row (a key
// or usage, then its description): its rows continue under the description.
// Any other line continues under its own indent. Where that would leave the
// text fewer than 20 columns, the line's indent, or else column 0.
std::size_t note_hanging_indent(std::string_view line, std::size_t width);
// Each line wrapped with its rows continuing at its hanging indent.
std::vector<std::string> wrap_note_lines(std::string_view text, std::size_t width);

}  // namespace tamsu::tui::projection

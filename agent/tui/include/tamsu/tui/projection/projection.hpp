#pragma once
// The transcript turned into numbered screen rows for one width. A
// projection holds each shown block's place and height, not its lines: the
// lines of the rows asked for are rendered then and kept in a bounded cache,
// so a long history costs a few dozen bytes a block plus what is looked at.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsu/tui/content_renderer.hpp"
#include "tamsu/tui/transcript/transcript.hpp"

namespace tamsu::tui::projection {

using transcript::BlockId;

enum class RowKind : std::uint8_t { Header = 0, Content = 1, Separator = 2 };

struct CachedBlockRows {
  std::vector<std::string> header_lines;
  std::vector<std::string> content_lines;
  std::size_t depth = 0;
};

// Each block's rendered lines, shared by the rows that show them.
using BlockLines = std::shared_ptr<const CachedBlockRows>;

struct ProjectedRow {
  // In `lines`, which the row keeps while it is held.
  std::string_view text;
  std::size_t index = 0;
  BlockId block;
  std::size_t depth = 0;
  RowKind kind = RowKind::Content;
  BlockLines lines;
};

// Half-open ranges; the separator after a block is not part of them.
struct BlockRows {
  std::size_t start = 0, end = 0, header_start = 0, header_end = 0, content_start = 0, content_end = 0;
  bool operator==(const BlockRows&) const = default;
};

// A shown block: its depth, its first row, its rows' count, and whether a
// separator row follows it.
// Kept for every shown block of a long history, so rows are counted in four
// bytes (a projection never reaches 2^31 rows).
struct PlacedBlock {
  BlockId id;
  std::uint32_t depth = 0;
  std::uint32_t header = 0;
  std::uint32_t content = 0;
  std::uint32_t start : 31 = 0;
  std::uint32_t separator : 1 = 0;
  std::size_t end() const { return std::size_t{start} + header + content; }
  std::size_t next() const { return end() + (separator ? 1 : 0); }
  bool operator==(const PlacedBlock&) const = default;
};

// The rendered lines of a block at a width and depth: those of the blocks
// rendered or looked at last are kept, up to a number of lines; any other is
// rendered from the transcript when asked for. Thread-safe.
class BlockLineCache {
 public:
  BlockLineCache(std::shared_ptr<const ContentRenderer> renderer, std::size_t max_lines);

  // The block's lines; empty when the transcript no longer holds it.
  BlockLines lines(BlockId id, std::size_t width, std::size_t depth) const;
  // Renders the block, keeps its lines and returns them.
  BlockLines render(const transcript::TranscriptBlock& block, std::size_t width, std::size_t depth);
  void erase(BlockId id);
  void clear();
  // The transcript the blocks not held are rendered from; it outlives the
  // projections that use this cache.
  void set_source(const transcript::Transcript* transcript);
  // How many blocks' lines are held.
  std::size_t blocks_held() const;

 private:
  struct Entry {
    BlockLines lines;
    std::size_t width = 0;
    std::list<std::uint64_t>::iterator order;
  };
  using Held = std::unordered_map<std::uint64_t, Entry>;
  BlockLines keep(BlockId id, CachedBlockRows rows, std::size_t width) const;
  void drop(Held::iterator it) const;

  std::shared_ptr<const ContentRenderer> renderer_;
  const std::size_t max_lines_;
  const transcript::Transcript* source_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::list<std::uint64_t> order_;  // block ids, least recently used first
  mutable Held held_;
  mutable std::size_t held_lines_ = 0;
};

class TranscriptProjection;

// The rows of a projection, each made when it is read.
class ProjectedRows {
 public:
  class iterator {
   public:
    using value_type = ProjectedRow;
    using difference_type = std::ptrdiff_t;
    iterator(const ProjectedRows* rows, std::size_t i) : rows_(rows), i_(i) {}
    ProjectedRow operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const ProjectedRows* rows_;
    std::size_t i_;
  };

  explicit ProjectedRows(const TranscriptProjection& projection) : projection_(&projection) {}
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  ProjectedRow operator[](std::size_t i) const;
  ProjectedRow back() const { return (*this)[size() - 1]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  const TranscriptProjection* projection_;
};

// Copies share their blocks: an unchanged re-projection costs no copies.
class TranscriptProjection {
 public:
  TranscriptProjection();

  ProjectedRows rows() const { return ProjectedRows(*this); }
  // The row `index` (below `row_count`).
  ProjectedRow row(std::size_t index) const;
  // The shown blocks in order.
  const std::vector<PlacedBlock>& blocks() const { return body_->blocks; }
  std::size_t width = 0;
  std::size_t row_count = 0;

  std::optional<BlockRows> rows_for_block(BlockId block) const;
  std::optional<std::size_t> header_row_for_block(BlockId block) const;
  // Whether both share one set of blocks.
  bool shares_rows_with(const TranscriptProjection& other) const { return body_ == other.body_; }

  static constexpr std::uint32_t kHidden = static_cast<std::uint32_t>(-1);
  struct Parts {
    std::vector<PlacedBlock> blocks;
    // The index in `blocks` of each block by its id's value; kHidden when not shown.
    std::vector<std::uint32_t> position;
    std::shared_ptr<const BlockLineCache> lines;
  };
  // A projection of its shown blocks (their places set from their heights
  // from `first` on) and the cache their lines come from (none: blank rows).
  static TranscriptProjection make(Parts parts, std::size_t width, std::size_t first = 0);
  // The parts of `projection` to build on: moved out when no other copy
  // shares them, else copied.
  static Parts take_parts(TranscriptProjection projection);

 private:
  const PlacedBlock* placed(BlockId block) const;

  using Body = Parts;
  std::shared_ptr<const Body> body_;
};

// Builds each projection on the last one: when the transcript changed only by
// edits and by blocks appended since (a delta, a new answer, a tool's output),
// only those blocks are rendered and only the places from the first of them
// on are set again, so a frame's cost does not grow with the history. A
// width, an expanded set or a layout stamp of the transcript unlike the last
// places every block once more, rendering those whose height it lacks.
class TranscriptProjector {
 public:
  explicit TranscriptProjector(std::shared_ptr<const ContentRenderer> renderer);

  // Takes the transcript's changed blocks (`Transcript::take_changed`). The
  // transcript must outlive the projection, whose rows render from it.
  TranscriptProjection project(transcript::Transcript& transcript, std::size_t width,
                               const std::set<BlockId>& expanded);

  const ContentRenderer& renderer() const { return *renderer_; }
  // Blocks rendered by the last call of `project` (a measure of its work).
  std::size_t last_rendered_blocks() const { return last_rendered_; }
  const BlockLineCache& line_cache() const { return *cache_; }

  // The lines the cache keeps: many screens of rows.
  static constexpr std::size_t kCachedLines = 4096;

 private:
  TranscriptProjection project_all(const transcript::Transcript& transcript, const std::vector<BlockId>& changed);
  // Places the blocks appended since the last projection among the shown
  // ones, each after its parent's last shown descendant, lowering `first` to
  // the block before each; false when they cannot be placed (the transcript
  // holds fewer blocks than were placed).
  bool place_appended(const transcript::Transcript& transcript, TranscriptProjection::Parts& parts,
                      std::optional<std::size_t>& first);
  // Renders the block and sets its heights.
  void measure(const transcript::Transcript& transcript, PlacedBlock& placed);

  std::shared_ptr<const ContentRenderer> renderer_;
  std::shared_ptr<BlockLineCache> cache_;
  TranscriptProjection last_;
  std::size_t width_ = 0;
  std::set<BlockId> expanded_;
  std::uint64_t layout_stamp_ = 0;
  std::uint64_t seen_id_ = 0;  // the last block id placed
  std::size_t last_rendered_ = 0;
};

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

/*
 * Turns a tree of transcript blocks into numbered screen rows without storing the text of the
 * whole transcript. TranscriptProjector walks the shown blocks, has each new or changed one
 * rendered to learn its header and content heights, and packs the heights into an immutable
 * TranscriptProjection. Asked for a row, the projection finds the block by binary search and
 * fetches the text from a BlockLineCache, which renders the block again if its lines were evicted.
 * Projector and projections share that cache, so its mutex guards its maps. project() must run
 * after a transcript change for row numbers to match it.
 */
#include "tamsu/tui/projection/projection.hpp"

#include <algorithm>

#include "tamsu/core/text/controls.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui::projection {

using transcript::BlockKind;
using transcript::TranscriptBlock;

// max_lines bounds the rendered rows held over all blocks, not the number of blocks.
BlockLineCache::BlockLineCache(std::shared_ptr<const ContentRenderer> renderer, std::size_t max_lines)
    : renderer_(std::move(renderer)), max_lines_(max_lines) {}

// lines() renders from this transcript on a miss, so the pointer must stay valid for as long as
// rows are asked for.
void BlockLineCache::set_source(const transcript::Transcript* transcript) {
  std::lock_guard lock(mutex_);
  source_ = transcript;
}

std::size_t BlockLineCache::blocks_held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// The caller holds mutex_. The line count is taken off first, since it is read through the entry
// that the last statement destroys.
void BlockLineCache::drop(Held::iterator it) const {
  held_lines_ -= it->second.lines->header_lines.size() + it->second.lines->content_lines.size();
  order_.erase(it->second.order);
  held_.erase(it);
}

// Stores the rows as the newest entry and evicts from the front of order_, the least recently used
// end, until they fit; the caller holds mutex_. With max_lines_ 100, 90 lines held and 30 coming
// in, old blocks go until at most 70 remain. The result is shared, so a caller's rows outlive
// their eviction.
BlockLines BlockLineCache::keep(BlockId id, CachedBlockRows rows, std::size_t width) const {
  auto lines = std::make_shared<const CachedBlockRows>(std::move(rows));
  // An older rendering of the same block goes first, or its lines would be counted twice and its
  // id would stand twice in order_.
  if (auto it = held_.find(id.value); it != held_.end()) drop(it);
  const std::size_t count = lines->header_lines.size() + lines->content_lines.size();
  // The newest block stays even when it alone is over the bound.
  while (!order_.empty() && held_lines_ + count > max_lines_) drop(held_.find(order_.front()));
  order_.push_back(id.value);
  held_.emplace(id.value, Entry{lines, width, std::prev(order_.end())});
  held_lines_ += count;
  return lines;
}

namespace {
// Declared here because lines() and render() come before the definition, which needs the line
// renderers further down.
CachedBlockRows render_rows(const TranscriptBlock& b, std::size_t width, std::size_t depth,
                            const ContentRenderer& renderer);
}  // namespace

// A hit needs the same width and the same depth, since tool prefixes differ by depth. Otherwise
// the block is rendered as it is now, under the lock, and replaces the old entry. Returns null
// when no source is set or the source has no such block.
BlockLines BlockLineCache::lines(BlockId id, std::size_t width, std::size_t depth) const {
  std::lock_guard lock(mutex_);
  if (auto it = held_.find(id.value); it != held_.end()) {
    if (it->second.width == width && it->second.lines->depth == depth) {
      // Moving the list node keeps the iterator stored in the entry valid, so only the block's age
      // changes.
      order_.splice(order_.end(), order_, it->second.order);
      return it->second.lines;
    }
  }
  const TranscriptBlock* b = source_ ? source_->block(id) : nullptr;
  if (!b) return nullptr;
  return keep(id, render_rows(*b, width, depth, *renderer_), width);
}

// Renders without looking for a held entry, which makes it the call for a block that changed. The
// rendering runs before the lock is taken, so other readers of the cache wait only for the store.
BlockLines BlockLineCache::render(const TranscriptBlock& block, std::size_t width, std::size_t depth) {
  auto rows = render_rows(block, width, depth, *renderer_);
  std::lock_guard lock(mutex_);
  return keep(block.id, std::move(rows), width);
}

void BlockLineCache::erase(BlockId id) {
  std::lock_guard lock(mutex_);
  if (auto it = held_.find(id.value); it != held_.end()) drop(it);
}

// The three members describe the same set of blocks and are emptied together; lines already handed
// out live on through their shared pointers.
void BlockLineCache::clear() {
  std::lock_guard lock(mutex_);
  held_.clear();
  order_.clear();
  held_lines_ = 0;
}

std::size_t ProjectedRows::size() const { return projection_->row_count; }
// Rows are worked out when asked for; this view only points back to its projection.
ProjectedRow ProjectedRows::operator[](std::size_t i) const { return projection_->row(i); }

TranscriptProjection::TranscriptProjection() : body_(std::make_shared<const Body>()) {}

// Lays out the blocks from `first` on and freezes the parts. Blocks before `first` keep their
// start and separator, so the caller must pass the lowest index whose height, place or following
// block changed. With 0 everything is laid out anew.
TranscriptProjection TranscriptProjection::make(Parts parts, std::size_t width, std::size_t first) {
  auto& blocks = parts.blocks;
  for (std::size_t k = first; k < blocks.size(); ++k) {
    // Each start comes from the block before it, so the loop has to run upwards.
    blocks[k].start = k == 0 ? 0 : static_cast<std::uint32_t>(blocks[k - 1].next());
    // A separator follows a block when the next one is at the same or a shallower depth. Depths 0,
    // 1, 1, 0 give no, yes, yes, no: a parent stays joined to its first child, and the last block
    // has nothing to part from.
    blocks[k].separator = k + 1 < blocks.size() && blocks[k + 1].depth <= blocks[k].depth;
  }
  TranscriptProjection p;
  p.width = width;
  p.row_count = blocks.empty() ? 0 : blocks.back().next();
  p.body_ = std::make_shared<const Body>(std::move(parts));
  return p;
}

// Gets the parts back for editing. The projection comes by value, so a caller that moves it in can
// be the only holder and pays for no copy. If someone still holds a projection with the same body,
// the parts are copied and that holder's rows stay as they were.
TranscriptProjection::Parts TranscriptProjection::take_parts(TranscriptProjection projection) {
  if (projection.body_.use_count() == 1) {
    // The only holder: nothing else can see the body change.
    return std::move(const_cast<Body&>(*projection.body_));
  }
  return *projection.body_;
}

// position is indexed by block id and holds the index into blocks, or kHidden for a block that is
// not shown. Ids beyond the table count as hidden too.
const PlacedBlock* TranscriptProjection::placed(BlockId block) const {
  const auto& position = body_->position;
  if (block.value >= position.size() || position[block.value] == kHidden) return nullptr;
  return &body_->blocks[position[block.value]];
}

// Finds the last block that starts at or before the index. With starts 0, 5, 9 and index 6,
// upper_bound stops at 9 and the block before it starts at 5, so the offset is 1; with a header of
// one row that is its first content row.
ProjectedRow TranscriptProjection::row(std::size_t index) const {
  const auto& blocks = body_->blocks;
  auto it = std::upper_bound(blocks.begin(), blocks.end(), index,
                             [](std::size_t i, const PlacedBlock& b) { return i < b.start; });
  // The first block starts at 0, so this is met only when there are no blocks.
  if (it == blocks.begin()) return {};
  const PlacedBlock& b = *std::prev(it);
  ProjectedRow row{{}, index, b.id, b.depth, RowKind::Separator, nullptr};
  const std::size_t offset = index - b.start;
  // Rows past header and content are the separator. An index beyond the last row also ends here,
  // as a separator of the last block.
  if (offset >= std::size_t{b.header} + b.content) return row;
  row.kind = offset < b.header ? RowKind::Header : RowKind::Content;
  // From here on the row has its kind and block but maybe no text: without a cache, or when the
  // block is gone, it is returned with empty text.
  if (!body_->lines) return row;
  row.lines = body_->lines->lines(b.id, width, b.depth);
  if (!row.lines) return row;
  // Lines rendered from a block changed since the projection may number
  // otherwise; its rows stay where the projection put them.
  const auto& lines = row.kind == RowKind::Header ? row.lines->header_lines : row.lines->content_lines;
  const std::size_t at = row.kind == RowKind::Header ? offset : offset - b.header;
  if (at < lines.size()) row.text = lines[at];
  return row;
}

// Ranges are half open: a start of 5 and a header of 2 give header rows 5 and 6, with content from
// 7. A block without a header has an empty header range at its start.
std::optional<BlockRows> TranscriptProjection::rows_for_block(BlockId block) const {
  const PlacedBlock* b = placed(block);
  if (!b) return std::nullopt;
  BlockRows r;
  r.start = r.header_start = b->start;
  r.header_end = r.content_start = b->start + b->header;
  r.end = r.content_end = b->end();
  return r;
}

// Gives the block's first row even when it has no header rows, in which case that row belongs to
// its content.
std::optional<std::size_t> TranscriptProjection::header_row_for_block(BlockId block) const {
  const PlacedBlock* b = placed(block);
  if (!b) return std::nullopt;
  return b->start;
}

namespace {

bool is_note(const TranscriptBlock& b, std::string_view title) { return b.kind == BlockKind::Note && b.title == title; }

std::string_view closing_row() { return compatibility_mode_enabled() ? "`- " : "╰─ "; }

// Tool-call and tool-output bodies: the result glyph at shallow depth, plain
// indentation deeper down, two spaces for expand hints.
std::pair<std::string_view, std::string_view> tool_prefixes(std::string_view text, std::size_t depth) {
  // The whole text is searched, so a hint on any line changes the prefix of every wrapped line in
  // the block.
  if (text.find("click or use Ctrl+Shift+O") != std::string_view::npos) return {"  ", "  "};
  // Both first prefixes take as many columns as the continuation prefix, which keeps the text in
  // one column.
  return {depth <= 2 ? "  ⎿  " : "     ", "     "};
}

bool starts_with_digit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

// Numbered, excerpt and diff lines carry their own indentation and are shown as
// they are.
bool is_preformatted_line(std::string_view line) {
  // Styling is stripped for the test only, so that colour codes before the indentation do not hide
  // it; the caller keeps the coloured line.
  std::string plain = strip_ansi(line);
  std::string_view p = plain;
  // Four spaces and at least one more character are needed, which also makes p[4] below a valid
  // read.
  if (p.size() <= 4 || p.substr(0, 4) != "    ") return false;
  char c = p[4];
  if (c == ' ') {
    // Matches a numbered line such as five spaces and "12 foo"; the next test takes the "..."
    // between excerpts.
    if (starts_with_digit(core::text::trim_start(p.substr(4)))) return true;
    return core::text::trim(p.substr(4)) == "...";
  }
  // A diff line has its sign in the fifth column and then a number: four spaces and "+ 12 x"
  // match, four spaces and "+x" do not.
  if (c == '+' || c == '-') return starts_with_digit(core::text::trim_start(p.substr(5)));
  return false;
}

// Where the text of a block enters the rows. A command's output may colour
// itself; the rest (prompts, answers, tool calls and their titles, notes,
// summaries) shows every control character it holds, styling included: the
// only styling on screen is the renderer's own.
std::string shown_content(const TranscriptBlock& block) {
  if (block.kind == BlockKind::ToolOutput) return sanitize_terminal_text(block.content.view());
  return core::text::show_controls(block.content.view(), core::text::KeptControls::layout);
}

// Preformatted lines go in uncut and without a prefix, so they may be wider than `width`. The
// first prefix waits for the first line that is wrapped: a numbered line followed by "ok" at depth
// 1 puts the glyph before "ok".
std::vector<std::string> tool_output_rows(std::string_view text, std::size_t width, std::size_t depth) {
  auto [first, cont] = tool_prefixes(text, depth);
  std::vector<std::string> rows;
  bool first_used = false;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (is_preformatted_line(line)) {
      rows.emplace_back(line);
    } else {
      for (auto& r : wrap_visual_line(line, width, first_used ? cont : first, cont)) rows.push_back(std::move(r));
      first_used = true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (rows.empty()) rows.emplace_back(first);
  return rows;
}

}  // namespace

// Drops a first line that begins with "[compaction:" and the newlines right after it, so
// "[compaction: x]\n\nText" becomes "Text". Text without a newline is returned whole, marker or
// not.
std::string compaction_display_text(std::string_view text) {
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos || text.substr(0, nl).rfind("[compaction:", 0) != 0) return std::string(text);
  std::size_t rest = nl;
  while (rest < text.size() && text[rest] == '\n') ++rest;
  return std::string(text.substr(rest));
}

// Returns no rows for the kinds that have no header; the block's content then begins at its first
// row.
std::vector<std::string> render_header_lines(const TranscriptBlock& block, std::size_t width) {
  if (block.kind == BlockKind::ToolCall) {
    std::string_view title = block.title;
    // The last bullet splits the title, so "Read • a • 12" shows "Read • a". A blank title with no
    // bullet is shown as "Tool".
    std::size_t sep = title.rfind(" • ");
    std::string name;
    if (sep == std::string_view::npos) {
      name = core::text::is_blank(title) ? "Tool" : std::string(core::text::trim(title));
    } else {
      name = std::string(core::text::trim(title.substr(0, sep)));
    }
    // Content keeps its layout controls, but a header name keeps none, so a line break inside a
    // title cannot open another header line.
    name = core::text::show_controls(name, core::text::KeptControls::none);
    return wrap_with_prefix(name, width, compatibility_mode_enabled() ? "* " : "● ", "  ");
  }
  if (is_note(block, "branch summary")) {
    return wrap_with_prefix(compatibility_mode_enabled() ? "Branch Summary" : "◆ Branch Summary", width, "", "");
  }
  if (is_note(block, "compaction")) return wrap_with_prefix("[Compact Context]", width, "", "");
  return {};
}

// The number of rows returned becomes the block's content height, so the result must depend on
// nothing but the block, width, depth and renderer; otherwise row numbers and fetched lines drift
// apart.
std::vector<std::string> render_content_lines(const TranscriptBlock& block, std::size_t width, std::size_t depth,
                                              const ContentRenderer& renderer) {
  const std::string text = shown_content(block);
  const bool summary = is_note(block, "branch summary");
  const bool compaction = is_note(block, "compaction");
  // This comes before the switch so that blank blocks take no rows; a blank branch summary or
  // compaction still gets its closing row.
  if (core::text::is_blank(text)) {
    if (summary || compaction) return {std::string(closing_row())};
    return {};
  }
  switch (block.kind) {
    case BlockKind::Assistant:
    case BlockKind::Thinking: return renderer.render_markdown(text, std::max<std::size_t>(width, 1));
    case BlockKind::Prompt: return wrap_with_prefix(text, width, "❯ ", "  ");
    case BlockKind::ToolCall: {
      auto [first, cont] = tool_prefixes(text, depth);
      return wrap_with_prefix(text, width, first, cont);
    }
    case BlockKind::ToolOutput: return tool_output_rows(text, width, depth);
    // Notes are told apart by title below the switch; those with neither special title are wrapped
    // as plain notes.
    case BlockKind::Note: break;
  }
  if (compaction) {
    std::string shown = compaction_display_text(text);
    // The text was not blank but held only the marker line, which leaves nothing to show.
    if (core::text::is_blank(shown)) return {};
    return wrap_with_prefix(shown, width, "", "");
  }
  if (summary) {
    auto rows = wrap_with_prefix(text, width, "│  ", "│  ");
    rows.emplace_back(closing_row());
    return rows;
  }
  return wrap_note_lines(text, width);
}

// Collapsed blocks of other kinds show only their header, if they have one. A compaction shows its
// opening lines and the hint for expanding it.
std::vector<std::string> render_collapsed_content_lines(const TranscriptBlock& block, std::size_t width) {
  if (!is_note(block, "compaction")) return {};
  std::string shown = compaction_display_text(shown_content(block));
  std::string head;
  std::size_t start = 0;
  // Takes up to five lines of the text before wrapping, so a narrow screen may show more than five
  // rows of it.
  for (int line = 0; line < 5 && start <= shown.size(); ++line) {
    std::size_t nl = shown.find('\n', start);
    if (line > 0) head.push_back('\n');
    head.append(shown, start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::vector<std::string> rows;
  if (!core::text::is_blank(head)) {
    rows = wrap_with_prefix(head, width, "", "");
    // An empty row sets the excerpt apart from the hint; with no excerpt the hint stands alone.
    rows.emplace_back();
  }
  for (auto& r : wrap_with_prefix("Ctrl+Shift+O to expand", width, "", "")) rows.push_back(std::move(r));
  return rows;
}

namespace {

// The shown blocks from `id` down in order, each at its depth, unmeasured.
void collect_visible(const transcript::Transcript& transcript, BlockId id, std::uint32_t depth,
                     std::vector<PlacedBlock>& out) {
  const TranscriptBlock* b = transcript.block(id);
  if (!b) return;
  // A block goes in before its children, so the blocks below it form one unbroken run of greater
  // depth. place_appended relies on this to find where a subtree ends.
  out.push_back(PlacedBlock{id, depth});
  // A collapsed block is itself shown, but nothing under it is.
  if (b->collapsed) return;
  for (BlockId child : transcript.children(id)) collect_visible(transcript, child, depth + 1, out);
}

// The one place where a block becomes rows, both for measuring and for fetching, which keeps
// heights and text in step. The depth is stored with the rows because lines() compares it.
CachedBlockRows render_rows(const TranscriptBlock& b, std::size_t width, std::size_t depth,
                            const ContentRenderer& renderer) {
  CachedBlockRows lines;
  lines.depth = depth;
  lines.header_lines = render_header_lines(b, width);
  lines.content_lines =
      b.collapsed ? render_collapsed_content_lines(b, width) : render_content_lines(b, width, depth, renderer);
  return lines;
}

using Parts = TranscriptProjection::Parts;
constexpr std::uint32_t kHidden = TranscriptProjection::kHidden;

bool shown(const Parts& parts, BlockId id) {
  return id.value < parts.position.size() && parts.position[id.value] != kHidden;
}

}  // namespace

TranscriptProjector::TranscriptProjector(std::shared_ptr<const ContentRenderer> renderer)
    : renderer_(renderer), cache_(std::make_shared<BlockLineCache>(std::move(renderer), kCachedLines)) {}

// Sets the heights from a fresh rendering, which also leaves the rows in the cache for the draw
// that follows. width_ must already be the new width and the block must exist, since the lookup is
// not checked.
void TranscriptProjector::measure(const transcript::Transcript& transcript, PlacedBlock& placed) {
  const auto lines = cache_->render(*transcript.block(placed.id), width_, placed.depth);
  placed.header = static_cast<std::uint32_t>(lines->header_lines.size());
  placed.content = static_cast<std::uint32_t>(lines->content_lines.size());
  ++last_rendered_;
}

// Collects and lays out all shown blocks again. It compares the new width_ with the width of
// last_, so the caller sets width_ first and leaves last_ alone.
TranscriptProjection TranscriptProjector::project_all(const transcript::Transcript& transcript,
                                                      const std::vector<BlockId>& changed) {
  // The heights of the blocks the last projection showed serve again unless
  // the width or the block changed.
  const bool width_changed = width_ != last_.width;
  Parts old = TranscriptProjection::take_parts(std::move(last_));
  if (width_changed) cache_->clear();
  for (BlockId id : changed) {
    cache_->erase(id);
    // Marking a changed block as hidden in the old parts keeps its old height from being used
    // again below.
    if (shown(old, id)) old.position[id.value] = kHidden;
  }
  Parts parts;
  parts.lines = cache_;
  // Every block is shown unless collapsed away: room for all, given back when
  // many are hidden.
  parts.blocks.reserve(transcript.next_id() + 4);
  for (BlockId root : transcript.roots()) collect_visible(transcript, root, 0, parts.blocks);
  // With 1000 blocks reserved and 100 shown, the limit is 100 + 12 + 64 = 176, so the spare room
  // is given back.
  if (parts.blocks.capacity() > parts.blocks.size() + parts.blocks.size() / 8 + 64) parts.blocks.shrink_to_fit();
  parts.position.assign(transcript.next_id() + 1, kHidden);
  for (std::size_t k = 0; k < parts.blocks.size(); ++k) {
    PlacedBlock& placed = parts.blocks[k];
    const BlockId id = placed.id;
    // An old height serves only at the same width and depth. The collapse state is not compared,
    // so a block that was collapsed or expanded has to be in `changed` to be measured again.
    if (!width_changed && shown(old, id) && old.blocks[old.position[id.value]].depth == placed.depth) {
      const PlacedBlock& before = old.blocks[old.position[id.value]];
      placed.header = before.header;
      placed.content = before.content;
    } else {
      measure(transcript, placed);
    }
    parts.position[id.value] = static_cast<std::uint32_t>(k);
  }
  return TranscriptProjection::make(std::move(parts), width_);
}

// Inserts the blocks with ids after seen_id_ into the old layout and lowers `first` to the
// earliest index touched. It returns false, and the caller projects everything, when ids went
// backwards or one in the range is missing. New blocks get no height here: project() measures them
// in its loop over `changed`.
bool TranscriptProjector::place_appended(const transcript::Transcript& transcript, Parts& parts,
                                         std::optional<std::size_t>& first) {
  if (transcript.next_id() < seen_id_) return false;
  auto& blocks = parts.blocks;
  parts.position.resize(transcript.next_id() + 1, kHidden);
  for (std::uint64_t n = seen_id_ + 1; n <= transcript.next_id(); ++n) {
    const TranscriptBlock* b = transcript.block(BlockId{static_cast<std::uint32_t>(n)});
    if (!b) return false;
    std::size_t at = blocks.size();
    std::uint32_t depth = 0;
    if (const auto up = b->parent()) {
      // Under a hidden or collapsed parent the block is not shown.
      if (!shown(parts, *up) || transcript.block(*up)->collapsed) continue;
      const std::size_t parent = parts.position[up->value];
      depth = blocks[parent].depth + 1;
      // Steps over the parent's existing descendants, so the new block becomes its last child.
      // With depths 0, 1, 2, 0 and a new child of the first block, `at` moves from 1 to 3, just
      // before the last block.
      at = parent + 1;
      while (at < blocks.size() && blocks[at].depth >= depth) ++at;
    }
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(at), PlacedBlock{b->id, depth});
    // The insertion moved every later block by one, and the next turn may look up a parent among
    // them.
    for (std::size_t k = at; k < blocks.size(); ++k) parts.position[blocks[k].id.value] = static_cast<std::uint32_t>(k);
    // The block before it may gain the separator it did not have.
    const std::size_t from = at > 0 ? at - 1 : 0;
    first = std::min(first.value_or(from), from);
  }
  seen_id_ = transcript.next_id();
  return true;
}

// Brings the projection up to date at the least cost: the old one when nothing changed, a partial
// update when only blocks changed or were appended, and a full pass when width, expanded set or
// layout stamp differ.
TranscriptProjection TranscriptProjector::project(transcript::Transcript& transcript, std::size_t width,
                                                  const std::set<BlockId>& expanded) {
  const std::size_t w = std::max<std::size_t>(width, 1);
  // The list is taken once, before the paths part, and handed to whichever one runs.
  const std::vector<BlockId> changed = transcript.take_changed();
  cache_->set_source(&transcript);
  last_rendered_ = 0;
  const bool same_frame = last_.row_count > 0 && w == width_ && expanded == expanded_ &&
                          transcript.layout_stamp() == layout_stamp_ && !last_.blocks().empty();
  width_ = w;
  const auto full = [&] {
    expanded_ = expanded;
    layout_stamp_ = transcript.layout_stamp();
    seen_id_ = transcript.next_id();
    last_ = project_all(transcript, changed);
    return last_;
  };
  if (!same_frame) return full();
  if (changed.empty() && transcript.next_id() == seen_id_) return last_;
  // Only the changed blocks are rendered; the places before the first of
  // them stay as they are.
  Parts parts = TranscriptProjection::take_parts(std::move(last_));
  std::optional<std::size_t> first;
  if (!place_appended(transcript, parts, first)) {
    // The parts were moved out of last_, and project_all reads them from there, so they are put
    // back first.
    last_ = TranscriptProjection::make(std::move(parts), w);
    return full();
  }
  for (BlockId id : changed) {
    // A hidden block has no height to update, but its cached rows are out of date and must not be
    // served when it is shown again.
    if (!shown(parts, id)) {
      cache_->erase(id);
      continue;
    }
    const std::size_t k = parts.position[id.value];
    measure(transcript, parts.blocks[k]);
    first = std::min(first.value_or(k), k);
  }
  // When nothing shown was touched, this is past the last block and make() keeps every place.
  const std::size_t from = first.value_or(parts.blocks.size());
  last_ = TranscriptProjection::make(std::move(parts), w, from);
  return last_;
}

}  // namespace tamsu::tui::projection

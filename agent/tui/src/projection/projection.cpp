#include "tamsu/tui/projection/projection.hpp"

#include <algorithm>

#include "tamsu/core/text/controls.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui::projection {

using transcript::BlockKind;
using transcript::TranscriptBlock;

TranscriptProjection::TranscriptProjection() : body_(std::make_shared<const Body>()) {}

TranscriptProjection TranscriptProjection::make(std::vector<ProjectedRow> rows, std::map<BlockId, BlockRows> block_rows,
                                                std::size_t width, std::vector<BlockLines> lines) {
  TranscriptProjection p;
  p.width = width;
  p.row_count = rows.size();
  p.body_ = std::make_shared<const Body>(Body{std::move(rows), std::move(block_rows), std::move(lines)});
  return p;
}

TranscriptProjection::Parts TranscriptProjection::take_parts(TranscriptProjection projection) {
  if (projection.body_.use_count() == 1) {
    // The only holder: nothing else can see the body change.
    return std::move(const_cast<Body&>(*projection.body_));
  }
  return *projection.body_;
}

std::optional<BlockRows> TranscriptProjection::rows_for_block(BlockId block) const {
  auto it = body_->block_rows.find(block);
  if (it == body_->block_rows.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> TranscriptProjection::header_row_for_block(BlockId block) const {
  auto r = rows_for_block(block);
  if (!r) return std::nullopt;
  return r->header_start;
}

void TranscriptProjection::insert_block_rows(BlockId block, BlockRows rows) {
  auto body = std::make_shared<Body>(*body_);
  body->block_rows[block] = rows;
  body_ = std::move(body);
}

namespace {

bool is_note(const TranscriptBlock& b, std::string_view title) { return b.kind == BlockKind::Note && b.title == title; }

std::string_view closing_row() { return compatibility_mode_enabled() ? "`- " : "╰─ "; }

// Tool-call and tool-output bodies: the result glyph at shallow depth, plain
// indentation deeper down, two spaces for expand hints.
std::pair<std::string_view, std::string_view> tool_prefixes(std::string_view text, std::size_t depth) {
  if (text.find("click or use Ctrl+Shift+O") != std::string_view::npos) return {"  ", "  "};
  return {depth <= 2 ? "  ⎿  " : "     ", "     "};
}

bool starts_with_digit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

// Numbered, excerpt and diff lines carry their own indentation and are shown as
// they are.
bool is_preformatted_line(std::string_view line) {
  std::string plain = strip_ansi(line);
  std::string_view p = plain;
  if (p.size() <= 4 || p.substr(0, 4) != "    ") return false;
  char c = p[4];
  if (c == ' ') {
    if (starts_with_digit(core::text::trim_start(p.substr(4)))) return true;
    return core::text::trim(p.substr(4)) == "...";
  }
  if (c == '+' || c == '-') return starts_with_digit(core::text::trim_start(p.substr(5)));
  return false;
}

// Where the text of a block enters the rows. A command's output may colour
// itself; the rest (prompts, answers, tool calls and their titles, notes,
// summaries) shows every control character it holds, styling included: the
// only styling on screen is the renderer's own.
std::string shown_content(const TranscriptBlock& block) {
  if (block.kind == BlockKind::ToolOutput) return sanitize_terminal_text(block.content);
  return core::text::show_controls(block.content, core::text::KeptControls::layout);
}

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

std::string compaction_display_text(std::string_view text) {
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos || text.substr(0, nl).rfind("[compaction:", 0) != 0) return std::string(text);
  std::size_t rest = nl;
  while (rest < text.size() && text[rest] == '\n') ++rest;
  return std::string(text.substr(rest));
}

std::vector<std::string> render_header_lines(const TranscriptBlock& block, std::size_t width) {
  if (block.kind == BlockKind::ToolCall) {
    std::string_view title = block.title;
    std::size_t sep = title.rfind(" • ");
    std::string name;
    if (sep == std::string_view::npos) {
      name = core::text::is_blank(title) ? "Tool" : std::string(core::text::trim(title));
    } else {
      name = std::string(core::text::trim(title.substr(0, sep)));
    }
    name = core::text::show_controls(name, core::text::KeptControls::none);
    return wrap_with_prefix(name, width, compatibility_mode_enabled() ? "* " : "● ", "  ");
  }
  if (is_note(block, "branch summary")) {
    return wrap_with_prefix(compatibility_mode_enabled() ? "Branch Summary" : "◆ Branch Summary", width, "", "");
  }
  if (is_note(block, "compaction")) return wrap_with_prefix("[Compact Context]", width, "", "");
  return {};
}

std::vector<std::string> render_content_lines(const TranscriptBlock& block, std::size_t width, std::size_t depth,
                                              const ContentRenderer& renderer) {
  const std::string text = shown_content(block);
  const bool summary = is_note(block, "branch summary");
  const bool compaction = is_note(block, "compaction");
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
    case BlockKind::Note: break;
  }
  if (compaction) {
    std::string shown = compaction_display_text(text);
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

std::vector<std::string> render_collapsed_content_lines(const TranscriptBlock& block, std::size_t width) {
  if (!is_note(block, "compaction")) return {};
  std::string shown = compaction_display_text(shown_content(block));
  std::string head;
  std::size_t start = 0;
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
    rows.emplace_back();
  }
  for (auto& r : wrap_with_prefix("Ctrl+Shift+O to expand", width, "", "")) rows.push_back(std::move(r));
  return rows;
}

void collect_visible_block_recursive(const transcript::Transcript& transcript, BlockId id, std::size_t depth,
                                     VisibleBlocks& out) {
  const TranscriptBlock* b = transcript.block(id);
  if (!b) return;
  out.emplace_back(id, depth);
  if (b->collapsed) return;
  for (BlockId child : b->children) collect_visible_block_recursive(transcript, child, depth + 1, out);
}

namespace {

// Appends the rows of the visible blocks from `first` on, with their ranges
// and the lines they show (one entry a block, null for a block not rendered).
void append_block_rows(TranscriptProjection::Parts& parts, std::size_t first, const VisibleBlocks& visible,
                       const BlockLinesCache& cache) {
  auto& [rows, ranges, shown_lines] = parts;
  shown_lines.resize(first);
  for (std::size_t k = first; k < visible.size(); ++k) {
    const auto [id, depth] = visible[k];
    auto it = cache.find(id);
    static const CachedBlockRows kNone;
    const CachedBlockRows& lines = it == cache.end() || !it->second ? kNone : *it->second;
    shown_lines.push_back(it == cache.end() ? nullptr : it->second);
    BlockRows r;
    r.start = r.header_start = rows.size();
    for (const auto& l : lines.header_lines) rows.push_back({l, rows.size(), id, depth, RowKind::Header});
    r.header_end = r.content_start = rows.size();
    for (const auto& l : lines.content_lines) rows.push_back({l, rows.size(), id, depth, RowKind::Content});
    r.end = r.content_end = rows.size();
    ranges.insert_or_assign(id, r);
    if (k + 1 < visible.size() && visible[k + 1].second <= depth) {
      rows.push_back({std::string_view(), rows.size(), id, depth, RowKind::Separator});
    }
  }
}

}  // namespace

TranscriptProjection compose_projection(std::size_t width, const VisibleBlocks& visible, const BlockLinesCache& cache) {
  std::size_t total = 0;
  for (const auto& [id, depth] : visible) {
    auto it = cache.find(id);
    if (it != cache.end() && it->second)
      total += it->second->header_lines.size() + it->second->content_lines.size() + 1;
  }
  TranscriptProjection::Parts parts;
  parts.rows.reserve(total);
  parts.lines.reserve(visible.size());
  append_block_rows(parts, 0, visible, cache);
  return TranscriptProjection::make(std::move(parts.rows), std::move(parts.block_rows), width, std::move(parts.lines));
}

TranscriptProjection recompose_projection_from(TranscriptProjection previous, std::size_t first,
                                               const VisibleBlocks& visible, const BlockLinesCache& cache) {
  const std::size_t width = previous.width;
  const auto start = first < visible.size() ? previous.rows_for_block(visible[first].first) : std::nullopt;
  // The previous lines stand a block each for the blocks before `first`; a
  // projection made without them is composed whole.
  if (!start || previous.lines_held() < first) return compose_projection(width, visible, cache);
  auto parts = TranscriptProjection::take_parts(std::move(previous));
  parts.rows.erase(parts.rows.begin() + static_cast<std::ptrdiff_t>(start->start), parts.rows.end());
  append_block_rows(parts, first, visible, cache);
  return TranscriptProjection::make(std::move(parts.rows), std::move(parts.block_rows), width, std::move(parts.lines));
}

TranscriptProjector::TranscriptProjector(std::shared_ptr<const ContentRenderer> renderer)
    : renderer_(std::move(renderer)) {}

namespace {
constexpr std::size_t kHidden = static_cast<std::size_t>(-1);
}  // namespace

bool TranscriptProjector::shown(BlockId id) const {
  return id.value < position_.size() && position_[id.value] != kHidden;
}

void TranscriptProjector::render_block(const transcript::Transcript& transcript, std::size_t k) {
  const auto [id, depth] = visible_[k];
  const TranscriptBlock& b = *transcript.block(id);
  CachedBlockRows lines;
  lines.depth = depth;
  lines.header_lines = render_header_lines(b, width_);
  lines.content_lines =
      b.collapsed ? render_collapsed_content_lines(b, width_) : render_content_lines(b, width_, depth, *renderer_);
  cache_[id] = std::make_shared<const CachedBlockRows>(std::move(lines));
  ++last_rendered_;
}

TranscriptProjection TranscriptProjector::project_all(const transcript::Transcript& transcript,
                                                      const std::vector<BlockId>& changed) {
  const bool width_changed = width_ != last_.width;
  VisibleBlocks visible;
  visible.reserve(visible_.size() + 4);
  for (BlockId root : transcript.roots()) collect_visible_block_recursive(transcript, root, 0, visible);
  visible_ = std::move(visible);
  position_.assign(transcript.next_id() + 1, kHidden);
  for (std::size_t k = 0; k < visible_.size(); ++k) position_[visible_[k].first.value] = k;
  if (width_changed) cache_.clear();
  for (auto it = cache_.begin(); it != cache_.end();) it = shown(it->first) ? std::next(it) : cache_.erase(it);
  for (BlockId id : changed) cache_.erase(id);
  for (std::size_t k = 0; k < visible_.size(); ++k) {
    auto it = cache_.find(visible_[k].first);
    if (it == cache_.end() || it->second->depth != visible_[k].second) render_block(transcript, k);
  }
  return compose_projection(width_, visible_, cache_);
}

bool TranscriptProjector::place_appended(const transcript::Transcript& transcript) {
  if (transcript.next_id() < seen_id_) return false;
  position_.resize(transcript.next_id() + 1, kHidden);
  for (std::uint64_t n = seen_id_ + 1; n <= transcript.next_id(); ++n) {
    const TranscriptBlock* b = transcript.block(BlockId{n});
    if (!b) return false;
    std::size_t at = visible_.size(), depth = 0;
    if (b->parent) {
      // Under a hidden or collapsed parent the block is not shown.
      if (!shown(*b->parent) || transcript.block(*b->parent)->collapsed) continue;
      const std::size_t parent = position_[b->parent->value];
      depth = visible_[parent].second + 1;
      at = parent + 1;
      while (at < visible_.size() && visible_[at].second >= depth) ++at;
    }
    visible_.insert(visible_.begin() + static_cast<std::ptrdiff_t>(at), {b->id, depth});
    for (std::size_t k = at; k < visible_.size(); ++k) position_[visible_[k].first.value] = k;
  }
  seen_id_ = transcript.next_id();
  return true;
}

TranscriptProjection TranscriptProjector::project(transcript::Transcript& transcript, std::size_t width,
                                                  const std::set<BlockId>& expanded) {
  const std::size_t w = std::max<std::size_t>(width, 1);
  const std::vector<BlockId> changed = transcript.take_changed();
  last_rendered_ = 0;
  const std::size_t kept = visible_.size();
  const bool same_frame = last_.row_count > 0 && w == width_ && expanded == expanded_ &&
                          transcript.layout_stamp() == layout_stamp_ && kept > 0;
  width_ = w;
  if (!same_frame || !place_appended(transcript)) {
    expanded_ = expanded;
    layout_stamp_ = transcript.layout_stamp();
    seen_id_ = transcript.next_id();
    last_ = project_all(transcript, changed);
    return last_;
  }
  // Only the changed blocks are rendered; the rows before the first of them
  // stay as they are. A block placed after another one may give that one the
  // separator it did not have, so the rows are composed from there.
  std::optional<std::size_t> first;
  for (BlockId id : changed) {
    if (!shown(id)) {
      cache_.erase(id);
      continue;
    }
    const std::size_t k = position_[id.value];
    render_block(transcript, k);
    const bool placed_now = id.value > 0 && !last_.rows_for_block(id);
    const std::size_t from = placed_now ? k - 1 : k;
    first = std::min(first.value_or(from), from);
  }
  if (!first) return last_;
  last_ = recompose_projection_from(std::move(last_), *first, visible_, cache_);
  return last_;
}

}  // namespace tamsu::tui::projection

/*
 * Gathers styled text into a line or a table cell, then turns it into finished terminal lines
 * within the byte budget. Text goes through append into current_cell while a table is open,
 * otherwise into current_line. flush_line wraps a line at once, but end_table lays out all
 * collected rows together, since column widths depend on every cell. Both put the quote bars in
 * front and hand their lines to emit, which ends the output once the budget is spent.
 */
#include "markdown/render_state.hpp"

#include <algorithm>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/markdown/renderer.hpp"
#include "tamsu/tui/markdown/text.hpp"

namespace tamsu::tui::markdown {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";

// Each column gets two dashes more than its width, for the space on either side of its cells.
std::string border(const std::vector<std::size_t>& widths, std::string_view left, std::string_view mid,
                   std::string_view right) {
  std::string out(left);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) out.append(mid);
    for (std::size_t k = 0; k < widths[i] + 2; ++k) out.append("\xE2\x94\x80");
  }
  out.append(right);
  return out;
}

// The widest column, the rightmost of equals, gives up one column at a time
// until the cells fit in `room` or none is wider than 3. Done a level at a
// time, so a table of many wide columns costs its sort, not its excess width
// times its columns.
void shrink_columns(std::vector<std::size_t>& widths, std::size_t room) {
  // With widths 10, 6, 4 and room 15, the excess is 5. The first pass lowers the 10 to 6, leaving
  // 1. The second finds two columns at 6 and too little excess to bring both to 4, so the level
  // stays 6 and lower becomes 1. The rightmost of the two gives up that column: 6, 5, 4.
  std::size_t sum = 0;
  for (auto w : widths) sum += w;
  if (sum <= room || widths.empty()) return;
  std::vector<std::size_t> order(widths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return widths[x] > widths[y]; });
  std::size_t level = widths[order[0]];
  std::size_t top = 0;    // order[0..top) stand at `level`
  std::size_t lower = 0;  // of them, the rightmost this many stand one below
  while (sum > room && level >= 4) {
    while (top < order.size() && widths[order[top]] >= level) ++top;
    const std::size_t next = top < order.size() ? std::max<std::size_t>(widths[order[top]], 3) : 3;
    const std::size_t excess = sum - room;
    if ((level - next) * top <= excess) {
      sum -= (level - next) * top;
      level = next;
      continue;
    }
    level -= excess / top;
    lower = excess % top;
    sum = room;
  }
  std::vector<std::size_t> group(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top));
  // Back in column order, the last entries of the group are the rightmost columns.
  std::sort(group.begin(), group.end());
  for (std::size_t k = 0; k < group.size(); ++k) widths[group[k]] = level - (k + lower >= group.size() ? 1 : 0);
}

}  // namespace

void RenderState::push_style(std::string_view style) {
  style_stack.emplace_back(style);
  auto open = std::find_if(open_styles.begin(), open_styles.end(), [&](const auto& o) { return o.first == style; });
  if (open == open_styles.end()) {
    open_styles.emplace_back(style, 1);
  } else {
    ++open->second;
  }
  append(style);
}

// A terminal reset ends all styles at once, so closing one means resetting and opening the rest
// again. After pushing bold, dim, bold, one pop leaves each counted once, and both are written
// again.
void RenderState::pop_style() {
  if (!style_stack.empty()) {
    const std::string& style = style_stack.back();
    auto open = std::find_if(open_styles.begin(), open_styles.end(), [&](const auto& o) { return o.first == style; });
    if (open != open_styles.end() && --open->second == 0) open_styles.erase(open);
    style_stack.pop_back();
  }
  append(kReset);
  reapply_styles();
}

void RenderState::reapply_styles() {
  for (const auto& [style, count] : open_styles) append(style);
}

// Width 20 gives 5 levels, or 10 columns of marks; width 80 is held to kMaxNesting, and width 3
// still gets one level.
std::size_t RenderState::nesting_limit() const { return std::clamp<std::size_t>(width / 4, 1, kMaxNesting); }

void RenderState::emit(std::string line) {
  if (cut) return;
  // Comparing with what is left, not adding to used, cannot overflow under the default budget. The
  // marker itself is not counted.
  if (line.size() > byte_budget - used) {
    cut = true;
    lines.emplace_back(kCutMarker);
    return;
  }
  used += line.size();
  lines.push_back(std::move(line));
}

std::string RenderState::quote_prefix() const {
  std::string out;
  for (std::size_t i = 0; i < quote_depth; ++i) out.append("\x1b[90m\xE2\x94\x82\x1b[0m ");
  return out;
}

void RenderState::flush_line() {
  if (current_line.empty()) return;
  std::string line = std::exchange(current_line, {});
  // Each quote level takes two columns: width 40 at depth 3 leaves 34. The arithmetic is signed so
  // that a deep quote gives a negative number, not a huge one; that becomes 0, at which
  // word_wrap_ansi returns the text unwrapped.
  int wrap = static_cast<int>(width) - 2 * static_cast<int>(quote_depth);
  std::string prefix = quote_prefix();
  for (auto& piece : text::word_wrap_ansi(line, wrap < 0 ? 0 : static_cast<std::size_t>(wrap))) {
    emit(prefix + piece);
  }
}

void RenderState::push_blank() {
  if (lines.empty() || core::text::is_blank(text::strip_ansi(lines.back()))) return;
  emit(quote_prefix());
}

void RenderState::begin_table() {
  in_table = true;
  in_table_head = false;
  table_rows.clear();
  current_row.clear();
  in_paragraph = false;
}

// An empty cell is stored too, so later cells of the row keep their columns.
void RenderState::flush_table_cell() {
  current_row.emplace_back(core::text::trim(current_cell));
  current_cell.clear();
}

void RenderState::end_table_head() {
  if (!current_cell.empty()) flush_table_cell();
  if (!current_row.empty()) table_rows.emplace_back(true, std::exchange(current_row, {}));
  in_table_head = false;
}

// Counts only cells already passed to flush_table_cell; unlike end_table_head, it does not collect
// pending text.
void RenderState::end_table_row() {
  if (!current_row.empty()) table_rows.emplace_back(in_table_head, std::exchange(current_row, {}));
}

void RenderState::end_table() {
  if (!current_cell.empty()) flush_table_cell();
  if (!current_row.empty()) table_rows.emplace_back(in_table_head, std::exchange(current_row, {}));
  std::size_t columns = 0;
  for (const auto& row : table_rows) columns = std::max(columns, row.second.size());
  if (columns > 0) {
    int available = std::max(static_cast<int>(width) - 2 * static_cast<int>(quote_depth), 1);
    std::vector<std::size_t> widths(columns, 3);
    for (const auto& row : table_rows) {
      for (std::size_t i = 0; i < row.second.size(); ++i)
        widths[i] = std::max(widths[i], text::styled_width(row.second[i]));
    }
    // Each column costs a bar and two spaces, plus one closing bar: 3 columns take 10, which at
    // width 40 without quotes leaves 30 for the cells.
    std::size_t frame = 3 * columns + 1;
    std::size_t a = static_cast<std::size_t>(available);
    shrink_columns(widths, std::max(a > frame ? a - frame : 0, columns));
    std::string prefix = quote_prefix();
    std::string dim(kDim), reset(kReset);
    emit(prefix + dim + border(widths, "\xE2\x94\x8C", "\xE2\x94\xAC", "\xE2\x94\x90") + reset);
    const std::string bar = "\xE2\x94\x82";
    for (const auto& [header, cells] : table_rows) {
      if (cut) break;
      std::vector<std::vector<std::string>> wrapped(columns);
      std::size_t height = 1;
      for (std::size_t i = 0; i < columns; ++i) {
        wrapped[i] = i < cells.size() ? text::word_wrap_ansi(cells[i], widths[i]) : std::vector<std::string>{""};
        if (wrapped[i].empty()) wrapped[i].emplace_back();
        height = std::max(height, wrapped[i].size());
      }
      for (std::size_t k = 0; k < height && !cut; ++k) {
        std::string line = prefix + dim + bar + reset + " ";
        for (std::size_t i = 0; i < columns; ++i) {
          if (i >= 1) line += " " + dim + bar + reset + " ";
          // Bold is opened again for each cell, because the reset after each bar ends it.
          if (header) line += kBold;
          std::string_view piece = k < wrapped[i].size() ? std::string_view(wrapped[i][k]) : std::string_view{};
          line += piece;
          std::size_t w = text::styled_width(piece);
          // Words are not split, so a piece can be wider than its column; the check keeps the
          // unsigned difference from wrapping round.
          if (w < widths[i]) line.append(widths[i] - w, ' ');
          if (header) line += reset;
        }
        line += " " + dim + bar + reset;
        emit(std::move(line));
      }
      if (header) emit(prefix + dim + border(widths, "\xE2\x94\x9C", "\xE2\x94\xBC", "\xE2\x94\xA4") + reset);
    }
    emit(prefix + dim + border(widths, "\xE2\x94\x94", "\xE2\x94\xB4", "\xE2\x94\x98") + reset);
  }
  in_table = false;
  in_table_head = false;
  table_rows.clear();
  current_row.clear();
  current_cell.clear();
}

}  // namespace tamsu::tui::markdown

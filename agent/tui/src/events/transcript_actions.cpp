// Acting on single transcript blocks: transcript mode with its focus, expand
// and collapse, copying a block, and the status lines of navigation.

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace {

using projection::RowKind;
using transcript::BlockKind;

bool is_tool_block(BlockKind kind) { return kind == BlockKind::ToolCall || kind == BlockKind::ToolOutput; }

}  // namespace

// A blank title falls back to the numeric id, so status lines always have something to name.
std::string TuiState::block_label(BlockId id) const {
  const auto* block = transcript.block(id);
  if (block && !core::text::is_blank(block->title)) return "“" + block->title.str() + "”";
  return fmt::format("block {}", id.value);
}

void TuiState::toggle_transcript_mode() {
  transcript_mode = !transcript_mode;
  if (transcript_mode) {
    viewport.follow = false;
    std::optional<BlockId> target;
    // The loop does not stop at the first match, so the last visible tool call wins. If none is
    // visible, the last focusable block is taken, on screen or not.
    for (BlockId id : visible_header_blocks()) {
      const auto* b = transcript.block(id);
      if (b && b->kind == BlockKind::ToolCall) target = id;
    }
    if (!target) {
      auto all = focusable_blocks();
      if (!all.empty()) target = all.back();
    }
    focused_block = target;
    viewport.anchor_block = target;
    viewport.cursor_row.reset();
    if (target) {
      viewport.cursor_row = projection.header_row_for_block(*target);
      auto rows = projection.rows_for_block(*target);
      // A block without a header row gets the cursor on its first row instead.
      if (!viewport.cursor_row && rows) viewport.cursor_row = rows->start;
    }
    ensure_focus_visible();
  }
  // Runs in both directions: on leaving the mode it clears the status.
  set_tool_expand_status();
  needs_render = true;
}

void TuiState::set_tool_expand_status() {
  if (!transcript_mode) {
    status.clear();
    return;
  }
  std::string label;
  if (focused_block) {
    if (const auto* b = transcript.block(*focused_block)) {
      std::string_view title = b->title;
      // Keeps the part before the first bullet, so "ls • 3 files" is shown as "ls". Without a
      // bullet, find returns npos and the whole title stays.
      title = title.substr(0, title.find(" • "));
      label = std::string(core::text::trim(title));
    }
  }
  if (label.empty()) label = "(no block selected)";
  status = "transcript focus • selected: " + label +
           " • j/k or ↑/↓ move • Enter expand/collapse • Ctrl+Shift+A copy block • Esc returns";
}

// Folds or unfolds a block along one of two paths. Ordinary blocks carry their own collapsed flag
// in the transcript; tool blocks are tracked by call id in expanded_blocks and have their
// rendering rebuilt. An unknown id is ignored.
void TuiState::toggle_block(BlockId id) {
  const auto* block = transcript.block(id);
  if (!block) return;
  if (!is_tool_block(block->kind)) {
    if (!(block->expandable || block->has_children())) {
      status = "focused " + block_label(id) + " block is not expandable";
      needs_render = true;
      return;
    }
    (void)transcript.set_collapsed(id, !block->collapsed);
    // Chosen after set_collapsed has run, so that the word describes the result of the toggle and
    // not the state before it.
    const char* word = block->collapsed ? "collapsed" : "expanded";
    projection_dirty = true;
    // The projection has to be rebuilt before the row lookups below, or the cursor would be placed
    // by the rows of the old layout.
    refresh_projection(true);
    focused_block = id;
    viewport.anchor_block = id;
    viewport.follow = false;
    viewport.cursor_row = projection.header_row_for_block(id);
    auto rows = projection.rows_for_block(id);
    if (!viewport.cursor_row && rows) viewport.cursor_row = rows->start;
    ensure_focus_visible();
    needs_render = true;
    status = std::string(word) + " " + block_label(id);
    return;
  }
  focused_block = id;
  // Expansion belongs to the call, so an output block resolves to its parent call, and toggling
  // either one changes the same entry. Focus stays on the block that was acted on. An output whose
  // parent is not a tool call ends here with a status message.
  std::optional<BlockId> call;
  if (block->kind == BlockKind::ToolCall) {
    call = id;
  } else if (const auto up = block->parent()) {
    const auto* parent = transcript.block(*up);
    if (parent && parent->kind == BlockKind::ToolCall) call = *up;
  }
  if (!call) {
    status = "not a tool block";
    needs_render = true;
    return;
  }
  // erase returns 0 when the id was absent, and then it is inserted: one statement flips the
  // membership.
  if (!expanded_blocks.erase(*call)) expanded_blocks.insert(*call);
  if (active_turn) {
    // The ids are gathered first so that refresh_tool_rendering does not run while tool_calls is
    // being iterated.
    std::vector<std::string> ids;
    for (const auto& [tool_id, state] : active_turn->tool_calls) {
      if (state.call_block == *call) ids.push_back(tool_id);
    }
    for (const auto& tool_id : ids) refresh_tool_rendering(tool_id);
  }
  refresh_historical_tool_rendering(*call);
  projection_dirty = true;
  needs_render = true;
}

void TuiState::copy_focused_block() {
  // Set up front because every exit below changes the status.
  needs_render = true;
  if (!focused_block) {
    status = "no block focused";
    return;
  }
  auto range = projection.rows_for_block(*focused_block);
  if (!range) {
    status = "focused block is not visible";
    return;
  }
  const auto& rows = projection.rows();
  std::string joined;
  std::size_t taken = 0;
  // range->end is exclusive. Separators are skipped and not counted, so the line count in the
  // status matches the copied text.
  for (std::size_t i = range->start; i < range->end && i < rows.size(); ++i) {
    if (rows[i].kind == RowKind::Separator) continue;
    if (taken++ > 0) joined += '\n';
    joined += plain_row_text(rows[i].text);
  }
  if (core::text::is_blank(joined)) {
    status = block_label(*focused_block) + " is empty";
    return;
  }
  pending_clipboard = std::move(joined);
  status = fmt::format("Copied {} ({} line(s))", block_label(*focused_block), taken);
}

// Yields for example "transcript row 40 • follow on", led by the message of the active turn or,
// failing that, of a local action. The footer's status_content searches for "transcript row " to
// recognise this line, so the two must change together.
std::string TuiState::transcript_scroll_status_line() const {
  std::string position = fmt::format("transcript row {} • {}", viewport.top,
                                     viewport.follow ? "follow on" : "follow off • Esc to jump to latest");
  if (auto message = active_turn_status_message()) return *message + " • " + position;
  if (auto message = local_action_status_message()) return *message + " • " + position;
  return position;
}

}  // namespace tamsu::tui

// The mouse on the transcript and the block actions: wheel scrolling, click
// toggles, drag-to-copy, transcript focus, expanding and copying blocks.

#include <gtest/gtest.h>

#include "key_script.hpp"
#include "tamsu/tui/frame/transcript_rows.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace {

using namespace tamsu::tui::testing;
using terminal::MouseButton;
using terminal::MouseEvent;
using terminal::MouseEventKind;
using transcript::BlockKind;
namespace cmd = events::cmd;

// Builds an event with the left button set, for the wheel kinds too. Both positions are narrowed
// to 16 bits, so a negative one would wrap to a cell far off the screen.
MouseEvent mouse(MouseEventKind kind, int column, int row) {
  MouseEvent m;
  m.kind = kind;
  m.button = MouseButton::Left;
  m.column = static_cast<std::uint16_t>(column);
  m.row = static_cast<std::uint16_t>(row);
  return m;
}

// The screen row that shows projection row `index`.
int screen_row_of(const TuiState& s, std::size_t index) {
  // Right only while the row is on screen: an index above viewport.top lands over the transcript,
  // and one too far below lands under it. The layout and the viewport are read anew on each call,
  // so ask again after anything that scrolls or changes rows.
  return static_cast<int>(s.current_layout().transcript.y + (index - s.viewport.top));
}

// Searches the raw row text and returns the first match, so the text must be specific enough to
// name one row. No match gives rows.size(), which is not a valid index; check it before indexing.
std::size_t row_with(const TuiState& s, std::string_view text) {
  const auto& rows = s.projection.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].text.find(text) != std::string::npos) return i;
  }
  return rows.size();
}

TEST(Mouse, WheelScrollsAndSnapsBackToTheBottom) {
  auto s = long_transcript();
  const std::size_t bottom = s->viewport.top;
  // The four wheel steps up below take 4 * 3 = 12 rows, so the start must lie deeper than that.
  // With less, bottom - 9 and its like would no longer describe where the viewport stops.
  ASSERT_GT(bottom, 12u);
  s->on_mouse(mouse(MouseEventKind::ScrollUp, 5, 5));
  EXPECT_EQ(s->viewport.top, bottom - 3);
  EXPECT_FALSE(s->viewport.follow);
  EXPECT_EQ(s->status, "transcript row " + std::to_string(bottom - 3) + " • follow off • Esc to jump to latest");
  for (int i = 0; i < 3; ++i) s->on_mouse(mouse(MouseEventKind::ScrollUp, 5, 5));
  s->on_mouse(mouse(MouseEventKind::ScrollDown, 5, 5));
  // Four steps up and one down, at three rows each: 12 - 3 = 9 rows above the bottom.
  EXPECT_EQ(s->viewport.top, bottom - 9);
  EXPECT_FALSE(s->viewport.follow);
  // Within half a screen of the bottom: snap to it and follow again.
  s->on_mouse(mouse(MouseEventKind::ScrollDown, 5, 5));
  // A plain step would stop at bottom - 6; landing on bottom itself shows the snap.
  EXPECT_EQ(s->viewport.top, bottom);
  EXPECT_TRUE(s->viewport.follow);
  // Outside the transcript the wheel does nothing.
  s->on_mouse(mouse(MouseEventKind::ScrollUp, 5, 23));
  // Follow was just restored, and a step up that counted would have cleared it.
  EXPECT_TRUE(s->viewport.follow);
  // In transcript mode reaching the bottom leaves the mode.
  press_char(*s, 'o', terminal::CONTROL);
  // One step up from the bottom keeps the mode, and the matching step down reaches the bottom
  // again, which ends the mode and clears the status.
  s->on_mouse(mouse(MouseEventKind::ScrollUp, 5, 5));
  EXPECT_TRUE(s->transcript_mode);
  s->on_mouse(mouse(MouseEventKind::ScrollDown, 5, 5));
  EXPECT_FALSE(s->transcript_mode);
  EXPECT_EQ(s->status, "");
}

TEST(Mouse, DragCopiesTheSelectedColumns) {
  auto s = long_transcript();
  s->selection_mode = true;
  const std::size_t first = row_with(*s, "note 35");
  ASSERT_LT(first, s->projection.rows().size());
  // Mouse columns index the plain text of a row, so the expected pieces are cut from this and not
  // from the raw text.
  const std::string plain0 = plain_row_text(s->projection.rows()[first].text);
  // Within one row, right to left: columns 2 to 5.
  s->on_mouse(mouse(MouseEventKind::Down, 5, screen_row_of(*s, first)));
  s->on_mouse(mouse(MouseEventKind::Drag, 2, screen_row_of(*s, first)));
  s->on_mouse(mouse(MouseEventKind::Up, 2, screen_row_of(*s, first)));
  // The press at 5 and the release at 2 are put in order and both cells belong to the selection:
  // columns 2, 3, 4 and 5, hence four characters.
  EXPECT_EQ(s->pending_clipboard, std::optional<std::string>(plain0.substr(2, 4)));
  EXPECT_EQ(s->status, "Copied selection (1 line(s))");
  // The release drops the anchor, so the next press starts a new selection.
  EXPECT_FALSE(s->selection.anchor_row);

  // Across rows: the end of the first, whole rows between, the start of the
  // last; separator rows are skipped and a release on one keeps the cursor.
  const std::size_t last = row_with(*s, "note 37");
  s->on_mouse(mouse(MouseEventKind::Down, 3, screen_row_of(*s, first)));
  // The drag is left open here, so that the spans can be read before the release clears the
  // selection. Column 1 is included, which gives the last row the two characters of substr(0, 2).
  s->on_mouse(mouse(MouseEventKind::Drag, 1, screen_row_of(*s, last)));
  std::vector<std::string> pieces;
  for (std::size_t i = first; i <= last; ++i) {
    if (s->projection.rows()[i].kind == projection::RowKind::Separator) continue;
    // The span is half open, from first up to but not including second, and each row that is not a
    // separator between the two ends must have one.
    const auto span = s->selection_span_for_row(i);
    ASSERT_TRUE(span) << i;
    pieces.push_back(plain_row_text(s->projection.rows()[i].text).substr(span->first, span->second - span->first));
  }
  // Notes 35, 36 and 37 give a row at each end and at least one whole row between them.
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces.front(), plain0.substr(3));
  EXPECT_EQ(pieces.back(), plain_row_text(s->projection.rows()[last].text).substr(0, 2));
  // The row after the last note is a separator. Had column 70 counted, the last piece would have
  // grown; the copy must still equal the pieces collected during the drag.
  s->on_mouse(mouse(MouseEventKind::Up, 70, screen_row_of(*s, last + 1)));
  std::string joined;
  for (const auto& p : pieces) joined += (joined.empty() ? "" : "\n") + p;
  EXPECT_EQ(s->pending_clipboard, std::optional<std::string>(joined));
  EXPECT_EQ(s->status, "Copied selection (" + std::to_string(pieces.size()) + " line(s))");

  // Only white space: nothing copied.
  s->pending_clipboard = "before";
  // These columns lie past the end of the short note. There is no drag event in between: the
  // release alone sets the other end.
  s->on_mouse(mouse(MouseEventKind::Down, 60, screen_row_of(*s, first)));
  s->on_mouse(mouse(MouseEventKind::Up, 62, screen_row_of(*s, first)));
  EXPECT_EQ(s->status, "selection empty");
  EXPECT_EQ(s->pending_clipboard, std::optional<std::string>("before"));
}

// A history of many more rows than the client keeps rendered: the wheel
// reaches the first message, which is drawn, selected and copied; a new width
// keeps it at the top, re-wrapped; the wheel brings back the last one.
TEST(Mouse, TheWheelReachesTheFirstOfThousandsOfMessagesAndBack) {
  auto s = make_state(80, 24);
  constexpr int kNotes = 6000;
  for (int i = 0; i < kNotes; ++i) {
    s->apply_command(cmd::Note{"note " + std::to_string(i) + " of the long history", events::TuiNoteKind::Status});
  }
  s->refresh_projection(false);
  // Draws the visible part of the transcript as it would appear on screen and strips the escapes,
  // so the checks cover the rendered lines and not just the projection's rows.
  const auto shown = [&] {
    const auto area = s->current_layout().transcript;
    std::vector<std::string> lines;
    for (const auto& l : frame::render_transcript(*s, s->projection.rows(), area.width, area.height)) {
      lines.push_back(strip_ansi(l));
    }
    return lines;
  };
  const auto shows = [&](std::string_view text) {
    const auto lines = shown();
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(shows("note 5999 of the long history"));
  // The bound turns a wheel that gets stuck into a failed assertion below instead of an endless
  // loop. 12000 steps of three rows cover 36000 rows.
  for (int i = 0; i < 2 * kNotes && s->viewport.top > 0; ++i) s->on_mouse(mouse(MouseEventKind::ScrollUp, 5, 5));
  ASSERT_EQ(s->viewport.top, 0u);
  EXPECT_EQ(core::text::trim(shown().front()), "note 0 of the long history");
  // The walk to the top went past thousands of notes, yet the number of blocks held in the cache
  // stays within its limit.
  EXPECT_LE(s->projector.line_cache().blocks_held(), projection::TranscriptProjector::kCachedLines);

  s->selection_mode = true;
  const int top = screen_row_of(*s, 0);
  s->on_mouse(mouse(MouseEventKind::Down, 0, top));
  // The release cell counts as selected, so columns 0 to 5 give the six characters of "note 0".
  s->on_mouse(mouse(MouseEventKind::Up, 5, top));
  EXPECT_EQ(s->pending_clipboard, std::optional<std::string>("note 0"));
  s->selection_mode = false;

  // The width is written straight into the state, so the refresh that follows has to bring the
  // rows in line with it.
  s->width = 16;
  s->refresh_projection(true);
  EXPECT_EQ(s->viewport.top, 0u);
  const auto narrow = shown();
  // "note 0 of the" takes 13 columns, and " long" would make 18, more than the 16 there are.
  EXPECT_EQ(core::text::trim(narrow[0]), "note 0 of the");
  EXPECT_EQ(core::text::trim(narrow[1]), "long history");

  // Follow is the stopping sign here, as the wheel sets it on reaching the bottom. The bound is
  // twice that of the way up because a note now wraps onto more rows.
  for (int i = 0; i < 4 * kNotes && !s->viewport.follow; ++i) s->on_mouse(mouse(MouseEventKind::ScrollDown, 5, 5));
  EXPECT_TRUE(s->viewport.follow);
  // Only the start of the note is looked for: the whole sentence has 29 characters and cannot
  // stand on one row of 16 columns.
  EXPECT_TRUE(shows("note 5999 of")) << ::testing::PrintToString(shown());
}

TEST(Mouse, ClicksToggleToolBlocksAnywhereAndOthersOnTheirHeader) {
  auto s = make_state(80, 40);
  s->apply_command(cmd::TurnStarted{0});
  s->apply_command(cmd::TextDelta{"line one\nline two"});
  s->apply_command(cmd::ToolCallStarted{"c1", "bash"});
  s->apply_command(cmd::ToolCallArgsDelta{"c1", "{\"command\":\"ls\"}"});
  s->apply_command(cmd::TurnCompleted{});
  s->refresh_projection(false);
  const auto& blocks = s->transcript.blocks();
  std::optional<BlockId> tool, turn;
  for (const auto& b : blocks) {
    if (b.kind == BlockKind::ToolCall) tool = b.id;
    // The turn itself is an assistant block without a parent; the text of the answer is a child
    // block, also of the assistant kind, and must not be taken for it.
    if (b.kind == BlockKind::Assistant && !b.parent()) turn = b.id;
  }
  ASSERT_TRUE(tool && turn);
  const auto tool_rows = *s->projection.rows_for_block(*tool);
  // The row range is half open, so end - 1 is the tool block's last row. Clicking there, away from
  // the header, must expand it as well.
  s->on_mouse(mouse(MouseEventKind::Down, 4, screen_row_of(*s, tool_rows.end - 1)));
  EXPECT_TRUE(s->expanded_blocks.contains(*tool));
  // The body of the answer does nothing, its first row included.
  s->status = "unchanged";
  for (const char* text : {"line one", "line two"}) {
    s->on_mouse(mouse(MouseEventKind::Down, 4, screen_row_of(*s, row_with(*s, text))));
    EXPECT_EQ(s->status, "unchanged") << text;
  }
  // A click on the tool's header collapses it again; outside the transcript
  // nothing happens.
  s->on_mouse(mouse(MouseEventKind::Down, 4, screen_row_of(*s, *s->projection.header_row_for_block(*tool))));
  EXPECT_FALSE(s->expanded_blocks.contains(*tool));
  s->on_mouse(mouse(MouseEventKind::Down, 4, 39));
  EXPECT_FALSE(s->expanded_blocks.contains(*tool));
}

TEST(BlockActions, FocusLabelsToggleAndCopy) {
  auto s = make_state(80, 40);
  // Nothing is in the transcript yet, so the focus line has no block to name.
  press_char(*s, 'o', terminal::CONTROL);
  EXPECT_EQ(s->status,
            "transcript focus • selected: (no block selected) • j/k or ↑/↓ move • Enter expand/collapse • Ctrl+Shift+A "
            "copy block • Esc returns");
  press(*s, KeyCode::Esc);

  s->apply_command(cmd::Note{"a note", events::TuiNoteKind::Status});
  s->submit_input();  // refused: empty
  s->apply_command(cmd::SetInput{"question"});
  s->submit_input();
  s->apply_command(cmd::TurnStarted{0});
  s->apply_command(cmd::TextDelta{"answer"});
  s->apply_command(cmd::TurnCompleted{});
  s->refresh_projection(false);
  BlockId prompt{}, turn{};
  for (const auto& b : s->transcript.blocks()) {
    if (b.kind == BlockKind::Prompt) prompt = b.id;
    if (b.kind == BlockKind::Assistant && !b.parent()) turn = b.id;
  }
  s->toggle_block(prompt);
  EXPECT_EQ(s->status, "focused “prompt” block is not expandable");
  // A finished turn starts out expanded, so the first toggle collapses it and the second opens it
  // again.
  s->toggle_block(turn);
  EXPECT_EQ(s->status, "collapsed “turn 1 • complete”");
  s->toggle_block(turn);
  EXPECT_EQ(s->status, "expanded “turn 1 • complete”");
  // Mode and focus are set by hand instead of by keys, which picks the exact block for the label
  // and copy checks below.
  s->transcript_mode = true;
  s->focused_block = turn;
  s->set_tool_expand_status();
  EXPECT_NE(s->status.find("selected: turn 1 • j/k"), std::string::npos) << s->status;
  // An id that no block has still gets a label, built from its number.
  EXPECT_EQ(s->block_label(BlockId{999}), "block 999");

  // The turn's own rows are empty; its answer is a block of its own.
  s->copy_focused_block();
  EXPECT_EQ(s->status, "“turn 1 • complete” is empty");
  EXPECT_FALSE(s->pending_clipboard);
  // The text delta gave the turn its child, so begin() can be dereferenced.
  s->focused_block = *s->transcript.children(turn).begin();
  s->copy_focused_block();
  EXPECT_EQ(s->pending_clipboard, std::optional<std::string>("answer"));
  EXPECT_EQ(s->status, "Copied “response” (1 line(s))");
  s->focused_block.reset();
  s->copy_focused_block();
  EXPECT_EQ(s->status, "no block focused");
  // An id without a block differs from no focus at all, and each has its own message.
  s->focused_block = BlockId{999};
  s->copy_focused_block();
  EXPECT_EQ(s->status, "focused block is not visible");
}

TEST(BlockActions, ToolOutputTogglesItsCall) {
  auto s = make_state(80, 40);
  s->apply_command(cmd::TurnStarted{0});
  s->apply_command(cmd::ToolCallStarted{"c1", "read"});
  s->apply_command(cmd::ToolResult{"c1", {}, std::nullopt, std::nullopt, false});
  s->apply_command(cmd::TurnCompleted{});
  std::optional<BlockId> call, output;
  for (const auto& b : s->transcript.blocks()) {
    if (b.kind == BlockKind::ToolCall) call = b.id;
    if (b.kind == BlockKind::ToolOutput) output = b.id;
  }
  ASSERT_TRUE(call && output);
  s->status = "kept";
  // Expansion is stored under the call's id and never under the output's, so toggling the output
  // twice leaves the set empty. The marker status stays, as this path reports nothing.
  s->toggle_block(*output);
  EXPECT_TRUE(s->expanded_blocks.contains(*call));
  EXPECT_FALSE(s->expanded_blocks.contains(*output));
  EXPECT_EQ(s->status, "kept");
  s->toggle_block(*output);
  EXPECT_TRUE(s->expanded_blocks.empty());
}

}  // namespace
}  // namespace tamsu::tui

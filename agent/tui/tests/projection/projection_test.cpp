#include "tamsu/tui/projection/projection.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "plain_renderer.hpp"
#include "tamsu/tui/projection/viewport.hpp"

namespace tamsu::tui::projection {
namespace {

using transcript::BlockKind;
using transcript::NewBlock;
using transcript::Transcript;

std::vector<std::string> texts(const TranscriptProjection& p) {
  std::vector<std::string> out;
  for (const auto& r : p.rows()) out.emplace_back(r.text);
  return out;
}

struct Fixture : ::testing::Test {
  std::shared_ptr<testing::PlainRenderer> renderer = std::make_shared<testing::PlainRenderer>();
  TranscriptProjector projector{renderer};
  Transcript t;

  // Answers whose rows own their text (longer than a short string holds).
  void add_long_answers(int n) {
    for (int k = 0; k < n; ++k) {
      t.append_root_block(NewBlock{"", "an answer long enough to own its text " + std::to_string(k), false, false,
                                   BlockKind::Assistant});
    }
  }

  // What a projector from nothing makes of the transcript: rows, indices, blocks, kinds and ranges.
  void expect_as_fresh(const TranscriptProjection& built, std::size_t width) {
    TranscriptProjector fresh{renderer};
    Transcript copy = t;
    const auto expected = fresh.project(copy, width, {});
    ASSERT_EQ(texts(built), texts(expected));
    for (std::size_t i = 0; i < built.rows().size(); ++i) {
      EXPECT_EQ(built.rows()[i].index, i);
      EXPECT_EQ(built.rows()[i].block, expected.rows()[i].block) << i;
      EXPECT_EQ(built.rows()[i].kind, expected.rows()[i].kind) << i;
    }
    EXPECT_EQ(built.blocks(), expected.blocks());
    EXPECT_EQ(built.row_count, expected.row_count);
  }
};

TEST(WrapVisualLine, BreaksAfterWhiteSpaceWithPrefixes) {
  EXPECT_EQ(wrap_with_prefix("alpha beta gamma", 10, "❯ ", "  "),
            (std::vector<std::string>{"❯ alpha", "  beta", "  gamma"}));
  // A word longer than the room is cut at the room.
  EXPECT_EQ(wrap_visual_line("abcdefghij", 4, "", ""), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(wrap_visual_line("", 4, "> ", ""), std::vector<std::string>{"> "});
  // A wide character never splits; one that cannot fit at all gets its own row.
  EXPECT_EQ(wrap_visual_line("a中b", 2, "", ""), (std::vector<std::string>{"a", "中", "b"}));
  EXPECT_EQ(wrap_visual_line("中", 1, "", ""), std::vector<std::string>{"中"});
  // No-break space and ideographic space are break points too.
  EXPECT_EQ(wrap_visual_line("ab\u00A0cd", 3, "", ""), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(wrap_visual_line("ab\u3000cd", 4, "", ""), (std::vector<std::string>{"ab", "cd"}));
}

TEST(WrapVisualLine, CarriesStyleAcrossRowsAndClosesEachRow) {
  auto rows = wrap_with_prefix("\x1b[1mone two three\x1b[0m", 8, "❯ ", "  ");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "❯ \x1b[1mone\x1b[0m");
  EXPECT_EQ(rows[1], "  \x1b[1mtwo\x1b[0m");
  EXPECT_EQ(rows[2], "  \x1b[1mthree\x1b[0m\x1b[0m");
  // A reset mid-line ends the carried style.
  auto plain_after = wrap_visual_line("\x1b[31mred\x1b[0m plain text", 6, "", "");
  EXPECT_EQ(plain_after.back(), "text");
}

TEST(NoteHangingIndent, UnderTheDescriptionOfATwoColumnRowElseUnderTheIndent) {
  struct Case {
    std::string_view line;
    std::size_t width, column;
  };
  const Case cases[] = {
      {"    /model [name]   Select model", 80, 20},
      {"  Ctrl+C          Interrupt / quit", 80, 18},
      {"  中文  wide characters count by their cells", 80, 8},
      {"    plain indented words", 80, 4},
      {"  trailing gap only  ", 80, 2},
      {"Unindented  with a gap", 80, 0},
      {"", 80, 0},
      // Too narrow for the description: the indent, then nothing.
      {"    /model [name]   Select model", 39, 4},
      {"    /model [name]   Select model", 40, 20},
      {"    /model [name]   Select model", 23, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(note_hanging_indent(c.line, c.width), c.column) << c.line << " @" << c.width;
}

TEST_F(Fixture, NoteRowsContinueAtTheirHangingIndent) {
  t.append_root_block(NewBlock{"status",
                               "  /export [path]  Write the session as JSON lines\n"
                               "    indented words that run past the edge\n"
                               "Plain words that run past the edge of it all",
                               false, false, BlockKind::Note});
  EXPECT_EQ(texts(projector.project(t, 40, {})), (std::vector<std::string>{
                                                     "  /export [path]  Write the session as",
                                                     "                  JSON lines",
                                                     "    indented words that run past the",
                                                     "    edge",
                                                     "Plain words that run past the edge of",
                                                     "it all",
                                                 }));
}

TEST(WrapVisualPreviewLines, EmptyTextIsOneEmptyRow) {
  EXPECT_EQ(wrap_visual_preview_lines("", 10), std::vector<std::string>{""});
  EXPECT_EQ(wrap_visual_preview_lines("a\n\nb", 10), (std::vector<std::string>{"a", "", "b"}));
}

TEST(CompactionDisplayText, DropsTheMarkerLine) {
  EXPECT_EQ(compaction_display_text("[compaction: 12 entries]\n\nSummary"), "Summary");
  EXPECT_EQ(compaction_display_text("Summary only"), "Summary only");
  EXPECT_EQ(compaction_display_text("other\n\nSummary"), "other\n\nSummary");
}

TEST_F(Fixture, SeparatorsBetweenSiblingsNotBeforeFirstChildNorAfterLast) {
  t.append_root_block(NewBlock{"", "hi", false, false, BlockKind::Prompt});
  auto turn = t.append_root_block(NewBlock{"turn 1", "", false, true, BlockKind::Assistant});
  auto resp = *t.append_child_block(turn, NewBlock{"response", "answer", false, false, BlockKind::Assistant});
  auto p = projector.project(t, 40, {});
  EXPECT_EQ(texts(p), (std::vector<std::string>{"❯ hi", "", "answer"}));
  EXPECT_EQ(p.rows()[1].kind, RowKind::Separator);
  auto r = p.rows_for_block(resp);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, 2u);
  EXPECT_EQ(r->end, 3u);
  EXPECT_EQ(p.rows_for_block(turn)->start, p.rows_for_block(turn)->end);  // no rows, no separator before its child
}

TEST_F(Fixture, CollapsedBlockHidesChildrenAndIsFollowedByASeparator) {
  auto call = t.append_root_block(NewBlock{"Bash • ls", "", true, true, BlockKind::ToolCall});
  (void)t.append_child_block(call, NewBlock{"output", "file", false, false, BlockKind::ToolOutput});
  t.append_root_block(NewBlock{"status", "done", false, false, BlockKind::Note});
  auto p = projector.project(t, 40, {});
  EXPECT_EQ(texts(p), (std::vector<std::string>{"● Bash", "", "done"}));
}

TEST_F(Fixture, ToolHeadersAndOutputLines) {
  auto untitled = t.append_root_block(NewBlock{"  ", "", false, true, BlockKind::ToolCall});
  auto out = *t.append_child_block(untitled, NewBlock{"output",
                                                      "     12 kept as it is even when wider than the screen\n"
                                                      "    12 wrapped with the output prefixes\n"
                                                      "    +3 added\n"
                                                      "     ...",
                                                      false, false, BlockKind::ToolOutput});
  auto p = projector.project(t, 20, {});
  auto rows = texts(p);
  EXPECT_EQ(rows[0], "● Tool");
  auto r = *p.rows_for_block(out);
  std::vector<std::string> body(rows.begin() + r.content_start, rows.begin() + r.content_end);
  ASSERT_GE(body.size(), 4u);
  EXPECT_EQ(body[0], "     12 kept as it is even when wider than the screen");
  EXPECT_EQ(body[1], "  ⎿      12 wrapped");
  EXPECT_EQ(body[body.size() - 2], "    +3 added");
  EXPECT_EQ(body.back(), "     ...");
}

TEST_F(Fixture, CompactionNoteShowsOnlyTheSummaryAndCollapsedShowsAnExpandHint) {
  t.append_root_block(NewBlock{"compaction", "[compaction: 40 entries]\n\nSummary", false, true, BlockKind::Note});
  auto p = projector.project(t, 40, {});
  EXPECT_EQ(texts(p), (std::vector<std::string>{"[Compact Context]", "Summary"}));
  (void)t.set_collapsed(transcript::BlockId{1}, true);
  p = projector.project(t, 40, {});
  EXPECT_EQ(texts(p), (std::vector<std::string>{"[Compact Context]", "Summary", "", "Ctrl+Shift+O to expand"}));
}

TEST_F(Fixture, OutsideEscapesAreShownBeforeRendering) {
  t.append_root_block(NewBlock{"",
                               "a\x1b]52;c;aGk=\x07"
                               "b\x1b[2Jc",
                               false, false, BlockKind::Prompt});
  EXPECT_EQ(texts(projector.project(t, 40, {})), std::vector<std::string>{"❯ a\\x1b]52;c;aGk=\\x07b\\x1b[2Jc"});
}

TEST_F(Fixture, UnchangedReprojectionSharesRowsAndADeltaRendersOneBlock) {
  for (int k = 0; k < 5; ++k)
    t.append_root_block(NewBlock{"", "answer " + std::to_string(k), false, false, BlockKind::Assistant});
  auto first = projector.project(t, 40, {});
  EXPECT_EQ(projector.last_rendered_blocks(), 5u);
  auto again = projector.project(t, 40, {});
  EXPECT_TRUE(again.shares_rows_with(first));
  EXPECT_EQ(projector.last_rendered_blocks(), 0u);
  (void)t.append_streamed_content(transcript::BlockId{5}, " more");
  auto third = projector.project(t, 40, {});
  EXPECT_EQ(projector.last_rendered_blocks(), 1u);
  EXPECT_EQ(third.rows().back().text, "answer 4 more");
  (void)projector.project(t, 30, {});
  EXPECT_EQ(projector.last_rendered_blocks(), 5u);
}

// A change in the middle or at the end, a block that grows by rows or wraps
// differently, a nested block: the kept rows and the recomposed ones are what
// a projection from nothing gives, indices and ranges included.
TEST_F(Fixture, RowsBuiltOnTheLastOnesMatchAFreshProjection) {
  for (int k = 0; k < 6; ++k) {
    const auto root =
        t.append_root_block(NewBlock{"", "answer " + std::to_string(k), false, false, BlockKind::Assistant});
    if (k % 2 == 0) (void)t.append_child_block(root, NewBlock{"", "child", false, false, BlockKind::Note});
  }
  auto held = projector.project(t, 12, {});  // a copy that keeps sharing the rows
  const std::vector<std::pair<std::uint32_t, std::string>> steps = {
      {9, " more"}, {9, " and a line that wraps"}, {1, "\nnew row"}, {4, " grows"}, {2, " x"}, {9, "\n\nend"}};
  for (const auto& [block, text] : steps) {
    (void)t.append_streamed_content(transcript::BlockId{block}, text);
    SCOPED_TRACE(std::to_string(block) + text);
    expect_as_fresh(projector.project(t, 12, {}), 12);
  }
  EXPECT_EQ(texts(held)[0], "answer 0");
}

// A row still held keeps its text, and a projection still held its places,
// while the projector renders on: every block rendered anew, then all of
// them at another width. The held projection's rows, read now, show the
// blocks as they stand at its own width.
TEST_F(Fixture, AHeldRowKeepsItsTextAndAHeldProjectionItsPlacesWhileBlocksRenderAnew) {
  add_long_answers(4);
  const auto held = projector.project(t, 80, {});
  const auto places = held.blocks();
  const auto row = held.row(0);
  const std::string before(row.text);
  for (std::uint32_t b = 1; b <= 4; ++b) {
    (void)t.append_streamed_content(transcript::BlockId{b}, " and some more words after it");
    (void)projector.project(t, 80, {});
  }
  (void)projector.project(t, 50, {});
  add_long_answers(4);
  expect_as_fresh(projector.project(t, 50, {}), 50);
  EXPECT_EQ(row.text, before);
  EXPECT_EQ(held.blocks(), places);
  EXPECT_EQ(texts(held)[0], "an answer long enough to own its text 0 and some more words after it");
}

// A history far longer than the line cache: the projector keeps the lines
// of no more blocks than its bound, and every row, the first message's too,
// reads as a fresh projection's, rendered when it is read.
TEST_F(Fixture, ALongHistoryKeepsLinesUpToTheBoundAndRendersTheRestWhenRead) {
  const std::size_t n = TranscriptProjector::kCachedLines + 500;
  add_long_answers(static_cast<int>(n));
  const auto p = projector.project(t, 80, {});
  EXPECT_EQ(projector.last_rendered_blocks(), n);
  EXPECT_LE(projector.line_cache().blocks_held(), TranscriptProjector::kCachedLines);
  EXPECT_EQ(p.row(0).text, "an answer long enough to own its text 0");
  EXPECT_EQ(p.rows().back().text, "an answer long enough to own its text " + std::to_string(n - 1));
  expect_as_fresh(p, 80);
  EXPECT_LE(projector.line_cache().blocks_held(), TranscriptProjector::kCachedLines);
}

// A delta at the end of a long transcript keeps the rows before it where they
// are, rather than copying every row once more.
TEST_F(Fixture, ADeltaKeepsTheRowsBeforeItsBlock) {
  add_long_answers(3);
  auto p = projector.project(t, 80, {});
  const char* first_row = p.rows()[0].text.data();
  p = TranscriptProjection();  // the projector holds the only copy now
  (void)t.append_streamed_content(transcript::BlockId{3}, " more");
  p = projector.project(t, 80, {});
  EXPECT_EQ(p.rows()[0].text.data(), first_row);
  EXPECT_EQ(p.rows().back().text, "an answer long enough to own its text 2 more");
}

// Blocks added at the end (a prompt, an answer, a child of the last block)
// render alone and keep the rows before them where they are, and the rows
// are still what a projection from nothing gives.
TEST_F(Fixture, BlocksAddedAtTheEndRenderAloneAndKeepTheRowsBefore) {
  add_long_answers(3);
  auto p = projector.project(t, 80, {});
  const char* first_row = p.rows()[0].text.data();
  const auto add_root = [&](BlockKind kind, std::string text) {
    return t.append_root_block(NewBlock{"", std::move(text), false, false, kind});
  };
  const auto add_child = [&](transcript::BlockId parent) {
    (void)t.append_child_block(parent, NewBlock{"", "a child of the last", false, false, BlockKind::Note});
  };
  const std::vector<std::function<void()>> steps = {
      [&] { add_root(BlockKind::Prompt, "a new prompt"); },
      [&] { add_root(BlockKind::Assistant, "the answer's first words"); },
      [&] { add_child(transcript::BlockId{5}); },
      [&] { add_child(add_root(BlockKind::Assistant, "one more answer")); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    p = TranscriptProjection();  // the projector holds the only copy now
    steps[i]();
    p = projector.project(t, 80, {});
    // A child re-renders its parent, which was the last block.
    EXPECT_EQ(projector.last_rendered_blocks(), i >= 2 ? 2u : 1u) << i;
    EXPECT_EQ(p.rows()[0].text.data(), first_row) << i;
    SCOPED_TRACE(i);
    expect_as_fresh(p, 80);
  }
}

// Blocks placed among the others (the output of an earlier of two tool
// calls, a child of a middle block), under a collapsed block and shown when
// it opens again, and a hidden block that changed meanwhile: each step's rows
// are what a projection from nothing gives, and a step that only edits or
// appends renders only the blocks it touched.
TEST_F(Fixture, BlocksPlacedAmongOthersOrHiddenMatchAFreshProjection) {
  const auto add = [&](std::optional<transcript::BlockId> parent, std::string text) {
    NewBlock b{"", std::move(text), false, false, BlockKind::Note};
    return parent ? *t.append_child_block(*parent, std::move(b)) : t.append_root_block(std::move(b));
  };
  const auto turn = add(std::nullopt, "turn");
  const auto first_call = add(turn, "first call");
  const auto second_call = add(turn, "second call");
  add(std::nullopt, "a note");
  (void)projector.project(t, 30, {});
  std::optional<transcript::BlockId> hidden;
  struct Step {
    std::function<void()> change;
    std::size_t rendered;  // blocks rendered; 0: every shown block may be
  };
  const std::vector<Step> steps = {
      {[&] { add(second_call, "output of the second"); }, 2},
      {[&] { add(first_call, "output of the first"); }, 2},
      {[&] { add(add(first_call, "more of the first"), "and under it"); }, 3},
      {[&] { (void)t.append_streamed_content(first_call, " grows\nby a row"); }, 1},
      {[&] { (void)t.set_collapsed(first_call, true); }, 0},
      {[&] { hidden = add(first_call, "hidden while collapsed"); }, 1},
      {[&] { (void)t.append_streamed_content(*hidden, " and changed"); }, 0},
      {[&] { add(std::nullopt, "a root after it"); }, 1},
      {[&] { (void)t.set_collapsed(first_call, false); }, 0},
      {[&] { add(turn, "a third call"); }, 2},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].change();
    const auto p = projector.project(t, 30, {});
    if (steps[i].rendered > 0) {
      EXPECT_EQ(projector.last_rendered_blocks(), steps[i].rendered);
    }
    expect_as_fresh(p, 30);
  }
}

TEST(Viewport, AnchorsAndPreservation) {
  // Two blocks of five rows, the second under the first (no separator between).
  TranscriptProjection::Parts parts;
  parts.blocks = {PlacedBlock{BlockId{1}, 0, 0, 5}, PlacedBlock{BlockId{2}, 1, 0, 5}};
  parts.position = {TranscriptProjection::kHidden, 0, 1};
  auto p = TranscriptProjection::make(std::move(parts), 10);
  ASSERT_EQ(p.row_count, 10u);
  ViewportState v;
  v.follow = false;
  v.height = 3;
  v.top = 6;
  EXPECT_EQ(v.capture_top_anchor(p), (ViewportAnchor{BlockId{2}, 0}));
  EXPECT_EQ(v.capture_header_anchor(p, BlockId{2}), (ViewportAnchor{BlockId{2}, 0}));
  v.top = 2;
  EXPECT_EQ(v.capture_header_anchor(p, BlockId{2}), (ViewportAnchor{BlockId{2}, 3}));
  v.top = 20;
  EXPECT_FALSE(v.capture_top_anchor(p));
  v.top = 0;
  v.cursor_row = 40;
  v.preserve_anchor(p, ViewportAnchor{BlockId{2}, 1});
  EXPECT_EQ(v.top, 4u);
  EXPECT_EQ(v.cursor_row, 9u);
  v.preserve_anchor(p, ViewportAnchor{BlockId{9}, 0});  // gone: keep the top within range
  EXPECT_EQ(v.top, 4u);
  v.follow = true;
  v.preserve_anchor(p, ViewportAnchor{BlockId{9}, 0});
  EXPECT_EQ(v.top, 7u);
}

}  // namespace
}  // namespace tamsu::tui::projection

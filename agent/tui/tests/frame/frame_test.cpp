/*
 * Checks how the terminal frame is composed and how it is turned into escape bytes. Most tests
 * build a TuiState, let build_frame lay it out as lines plus an optional cursor, and pass that to
 * a TuiRenderer, which compares it with previous_lines to decide which rows to write. The bytes
 * are then compared literally or fed to a VtScreen, so that the result is judged as a terminal
 * would show it. render stores the new lines itself after a successful write, while tests that
 * call frame_bytes directly must set previous_lines before the next comparison means anything. The
 * last tests cover the border and column slicing helpers without a renderer.
 */
#include "tamsu/tui/frame/frame.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "plain_renderer.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/testing/pty_harness.hpp"
#include "tamsu/tui/frame/renderer.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/terminal/writer.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui::frame {
namespace {

namespace cmd = events::cmd;

// Counts overlapping matches too, because the search resumes one byte after the last hit. The
// tests use it with "\x1b[2K", the erase-line sequence written once per drawn row, so the count is
// the number of rows written.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::unique_ptr<TuiState> make_state(std::uint16_t w, std::uint16_t h) {
  events::TuiAppConfig config;
  config.header = "Tamsu";
  config.input_placeholder = "Ask anything";
  config.status = "ready";
  config.footer = {"~/work", "model x", "", ""};
  return std::make_unique<TuiState>(std::move(config), w, h, std::make_shared<testing::PlainRenderer>());
}

// Writes into a pipe drained by the test.
struct PipeSink {
  // fds[0] is the read end and is made non-blocking; fds[1] is the write end handed to the writer.
  // Nothing reads while a frame is being written, so a frame has to fit in the pipe's buffer.
  int fds[2];
  PipeSink() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~PipeSink() {
    ::close(fds[0]);
    // A negative fds[1] marks a write end that is already closed, which keeps the descriptor from
    // being closed twice.
    if (fds[1] >= 0) ::close(fds[1]);
  }
  std::string drain() {
    std::string out;
    char buf[65536];
    // The write end is still open, so no end of file arrives. The loop ends because a non-blocking
    // read of an empty pipe returns -1.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(FrameRender, TwoConsecutiveFramesOnATerminal) {
  auto state = make_state(60, 20);
  TuiRenderer renderer;
  PipeSink sink;
  terminal::TerminalWriter out(sink.fds[1]);
  tamsu::testing::VtScreen screen(60, 20);

  // With true the frame is wrapped in the synchronized update marks (mode 2026), so a terminal can
  // show it in one go. The renderer has no previous lines yet, so all 20 rows are written.
  renderer.render(out, true, build_frame(*state));
  const std::string first = sink.drain();
  screen.feed(first);
  EXPECT_EQ(count(first, "\x1b[2K"), 20u);
  EXPECT_TRUE(first.starts_with("\x1b[?2026h"));
  EXPECT_TRUE(first.ends_with("\x1b[?2026l"));
  auto title = screen.find("Tamsu");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->first, 0);
  EXPECT_TRUE(screen.cell(0, 0).bold);
  const auto placeholder = screen.find("Ask anything");
  ASSERT_TRUE(placeholder);
  // VtScreen reports positions as (row, column) from zero. With empty input the cursor stands on
  // the first column of the placeholder.
  EXPECT_EQ(screen.cursor(), std::make_pair(placeholder->first, 0));
  EXPECT_TRUE(screen.find("· ready"));
  EXPECT_EQ(screen.cell(0, 0).fg, 0x8abeb7u);

  // Typing changes the input row only: one positioned line and the cursor.
  state->apply_command(cmd::SetInput{"hello"});
  // The cursor is a byte offset into the input; 5 is the end of "hello".
  state->cursor = 5;
  renderer.render(out, false, build_frame(*state));
  const std::string second = sink.drain();
  screen.feed(second);
  // One erased line shows that render kept the first frame as previous_lines and found a single
  // row that differs. "Tamsu" is still found below because its row was left alone on the same
  // screen.
  EXPECT_EQ(count(second, "\x1b[2K"), 1u);
  EXPECT_EQ(second.find("\x1b[?2026h"), std::string::npos);
  EXPECT_FALSE(screen.find("Ask anything"));
  const auto typed = screen.find("hello");
  ASSERT_TRUE(typed);
  EXPECT_EQ(screen.cursor(), std::make_pair(typed->first, 5));
  EXPECT_TRUE(screen.find("Tamsu"));
}

TEST(FrameRender, ShorterFrameDrawsEveryRowAndNothingBelowAndFullRepaintRewritesAll) {
  TuiRenderer renderer;
  // Four old rows against two new ones: row 1 is equal in both, yet it is written again, because a
  // changed row count rules out a row by row comparison. Rows 3 and 4 get no bytes at all.
  renderer.previous_lines = {"a", "b", "c", "d"};
  FrameBuffer frame{{"a", "B"}, std::nullopt};
  const auto bytes = renderer.frame_bytes(frame, false);
  EXPECT_EQ(bytes, "\x1b[?25l\x1b[1;1H\x1b[2Ka\x1b[2;1H\x1b[2KB\x1b[?25l");
  // With equal counts only "b" to "B" differs, so the output goes straight to row 2. The closing
  // ?25l keeps the cursor hidden because the frame has none.
  renderer.previous_lines = {"a", "b"};
  EXPECT_EQ(renderer.frame_bytes(frame, false), "\x1b[?25l\x1b[2;1H\x1b[2KB\x1b[?25l");
  renderer.full_repaint = true;
  // CursorPos is x then y from zero, while the terminal wants row then column from one: {3, 1}
  // becomes "\x1b[2;4H", followed by ?25h to show the cursor. full_repaint writes row 1 although
  // it did not change.
  frame.cursor = CursorPos{3, 1};
  EXPECT_EQ(renderer.frame_bytes(frame, false), "\x1b[?25l\x1b[1;1H\x1b[2Ka\x1b[2;1H\x1b[2KB\x1b[2;4H\x1b[?25h");
}

// Rows that moved up since the last frame (the transcript under a growing
// answer) are scrolled by the terminal, and only the rows that came in and the
// rows that changed are written; the screen ends as the frame says.
TEST(FrameRender, ABandThatMovedUpIsScrolledNotRewritten) {
  struct Case {
    const char* name;
    std::vector<std::string> before, now;
    std::string scroll;  // the scroll expected, empty for none
    std::size_t written;
  };
  // A background colour is used because it would show if it leaked into a row that the scroll
  // brings in.
  const std::string red = "\x1b[41mred\x1b[0m";
  // Reading the second case: rows 2 to 8 form the scroll region and move up by 3, which saves d,
  // e, f and g. The three rows that came in and the new status make 4 writes. In the third case
  // the row that comes in is empty, and the scroll already left it blank, so nothing is written.
  // In the last case only b and c could be saved, so the three changed rows are rewritten instead.
  // The attributes are reset before the scroll because terminals may fill new rows with the
  // current background.
  const std::vector<Case> cases = {
      {"one row in",
       {"head", "a", "b", "c", "d", "e", "status"},
       {"head", "b", "c", "d", "e", "f", "status"},
       "\x1b[0m\x1b[2;6r\x1b[1S\x1b[r",
       1},
      {"three rows in, status changed",
       {"head", red, "b", "c", "d", "e", "f", "g", "status"},
       {"head", "d", "e", "f", "g", "x", "y", "z", "status 2"},
       "\x1b[0m\x1b[2;8r\x1b[3S\x1b[r",
       4},
      {"a styled row moves",
       {"head", "a", red, "b", "c", "d", "status"},
       {"head", red, "b", "c", "d", "", "status"},
       "\x1b[0m\x1b[2;6r\x1b[1S\x1b[r",
       0},
      {"too few rows saved", {"head", "a", "b", "c", "status"}, {"head", "b", "c", "x", "status"}, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiRenderer renderer;
    renderer.previous_lines = c.before;
    const FrameBuffer frame{c.now, std::nullopt};
    const auto bytes = renderer.frame_bytes(frame, false);
    EXPECT_EQ(count(bytes, "\x1b[2K"), c.written);
    // This tail, a scroll followed by the reset of the region, is shared by the expected scrolls
    // above, so its absence means that no scroll was sent.
    if (c.scroll.empty()) {
      EXPECT_EQ(bytes.find("S\x1b[r"), std::string::npos);
    } else {
      EXPECT_NE(bytes.find(c.scroll), std::string::npos) << bytes;
    }
    const auto size = static_cast<std::uint16_t>(c.before.size());
    tamsu::testing::VtScreen screen(20, size), fresh(20, size);
    TuiRenderer first;
    // Puts the old frame on the screen first, since the bytes under test are valid only on top of
    // the rows named in previous_lines.
    first.full_repaint = true;
    screen.feed(first.frame_bytes(FrameBuffer{c.before, std::nullopt}, false));
    screen.feed(bytes);
    TuiRenderer whole;
    whole.full_repaint = true;
    fresh.feed(whole.frame_bytes(frame, false));
    EXPECT_EQ(screen.screen_text(), fresh.screen_text());
    // screen_text holds no colours, so the backgrounds are compared cell by cell. Four columns
    // cover "red" and the cell after it, where a leaked colour would show.
    for (int row = 0; row < size; ++row) {
      for (int column = 0; column < 4; ++column) EXPECT_EQ(screen.cell(row, column).bg, fresh.cell(row, column).bg);
    }
  }
}

TEST(FrameRender, AfterAShrinkTheFooterKeepsItsLastRow) {
  auto state = make_state(100, 30);
  state->apply_command(cmd::SetFooter{{"~/work", "", "12%/200k (auto)", "model x"}});
  TuiRenderer renderer;
  tamsu::testing::VtScreen screen(100, 30);
  screen.feed(renderer.frame_bytes(build_frame(*state), false));
  // frame_bytes leaves saving the lines to its caller. Without this the second frame would be
  // compared with nothing, and the shrink from 30 to 20 rows would not be exercised.
  renderer.previous_lines = build_frame(*state).lines;
  ASSERT_NE(screen.row_text(29).find("12%/200k"), std::string::npos) << screen.screen_text();

  // The terminal shrinks first; the frame for the new size follows.
  screen.resize(60, 20);
  state->on_resize(60, 20);
  const auto frame = build_frame(*state);
  // The renderer is not told of the resize; the different row count is what makes it draw all 20
  // rows. At 60 columns the path takes row 18 and the usage and model share row 19, the last one.
  screen.feed(renderer.frame_bytes(frame, false));
  EXPECT_NE(screen.row_text(19).find("12%/200k"), std::string::npos) << screen.screen_text();
  EXPECT_NE(screen.row_text(19).find("model x"), std::string::npos) << screen.screen_text();
  EXPECT_NE(screen.row_text(18).find("~/work"), std::string::npos) << screen.screen_text();
}

// A frame drawn on the last one after each change of a live turn (deltas, a
// new answer, two tool calls whose outputs come in the other order, ticks, a
// note, a block collapsed and opened again) shows what a full redraw from a
// projection made from nothing shows, row for row and on the terminal.
TEST(FrameRender, AFrameAfterEachChangeIsAFullRedraw) {
  constexpr std::uint16_t kWidth = 60, kHeight = 18;
  auto state = make_state(kWidth, kHeight);
  // The status line shows elapsed times: the two frames compared must read one clock.
  state->clock = [at = Clock::now()] { return at; };
  const auto text = [](std::string t) {
    return std::vector{core::types::ContentBlock{core::types::ContentBlock::Text{t}}};
  };
  for (std::uint32_t turn = 0; turn < 4; ++turn) {
    state->apply_command(cmd::TurnStarted{turn});
    state->apply_command(cmd::TextDelta{"an earlier answer that takes more than one row of the screen to say"});
    state->apply_command(cmd::TurnCompleted{});
  }
  TuiRenderer renderer;
  tamsu::testing::VtScreen screen(kWidth, kHeight);
  // The projection is refreshed before build_frame, which draws from it. The lines are then saved
  // and full_repaint is cleared by hand, as frame_bytes is called without render, so the next draw
  // is again a difference to this one.
  const auto draw = [&] {
    state->refresh_projection(!state->viewport.follow);
    const auto frame = build_frame(*state);
    screen.feed(renderer.frame_bytes(frame, false));
    renderer.previous_lines = frame.lines;
    renderer.full_repaint = false;
    return frame;
  };
  draw();
  // The steps run later and in this order, each on the state left by the one before. The two
  // toggles read active_turn when they run, so they must stay between TurnStarted and
  // TurnCompleted.
  const std::vector<std::function<void()>> steps = {
      [&] { state->apply_command(cmd::TurnStarted{4}); },
      [&] { state->apply_command(cmd::ThinkingDelta{"thinking first"}); },
      [&] { state->apply_command(cmd::TextDelta{"the first words"}); },
      [&] { state->apply_command(cmd::TextDelta{" and more of them, enough to wrap onto a second row"}); },
      [&] {
        state->apply_command(cmd::ToolCallStarted{"a", "read"});
      },
      [&] {
        state->apply_command(cmd::ToolCallStarted{"b", "bash"});
      },
      [&] { state->apply_command(cmd::ToolRunning{"a"}); },
      [&] { state->apply_command(cmd::ToolRunning{"b"}); },
      [&] {
        state->apply_command(cmd::ToolOutput{"b", "building\n"});
      },
      [&] { state->on_tick(); },
      [&] {
        state->apply_command(cmd::ToolResult{"b", text("built"), std::nullopt, std::nullopt, false});
      },
      [&] {
        state->apply_command(cmd::ToolResult{"a", text("read it"), std::nullopt, std::nullopt, false});
      },
      [&] {
        state->apply_command(cmd::Note{"a note between", events::TuiNoteKind::Warning});
      },
      [&] { state->toggle_block(state->active_turn->root_block); },
      [&] { state->toggle_block(state->active_turn->root_block); },
      [&] { state->apply_command(cmd::TextDelta{"\n\nthe last words"}); },
      [&] { state->apply_command(cmd::TurnCompleted{}); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i]();
    const auto frame = draw();

    // A new projector has no rows kept from earlier steps, so its result can't repeat a stale row
    // of the incremental projection. It works on a copy of the transcript, with the same width and
    // expanded blocks, so that both frames have equal inputs.
    projection::TranscriptProjector fresh(std::make_shared<testing::PlainRenderer>());
    auto copy = state->transcript;
    // Swaps the fresh projection in just long enough to build the reference frame. The kept one
    // must go back afterwards, or later steps would build on a fresh projection and no longer test
    // the incremental one.
    auto kept = std::exchange(state->projection, fresh.project(copy, state->projection.width, state->expanded_blocks));
    const auto full = build_frame(*state);
    state->projection = std::move(kept);
    EXPECT_EQ(frame.lines, full.lines);
    TuiRenderer full_renderer;
    full_renderer.full_repaint = true;
    tamsu::testing::VtScreen redrawn(kWidth, kHeight);
    redrawn.feed(full_renderer.frame_bytes(full, false));
    // Equal lines don't prove equal screens: a wrong scroll or a skipped row in the bytes shows
    // only here, on the screen that has taken every difference so far.
    EXPECT_EQ(screen.screen_text(), redrawn.screen_text());
  }
}

TEST(FrameRender, AFailedWriteLeavesThePreviousFrame) {
  TuiRenderer renderer;
  renderer.previous_lines = {"a", "b"};
  ::signal(SIGPIPE, SIG_IGN);
  // With the read end closed, a write fails with EPIPE. SIGPIPE has to be ignored first, as its
  // default action would end the test process before the error could be thrown.
  int broken[2];
  ASSERT_EQ(::pipe(broken), 0);
  ::close(broken[0]);
  terminal::TerminalWriter out(broken[1]);
  EXPECT_THROW(renderer.render(out, false, FrameBuffer{{"a", "X"}, std::nullopt}), core::IoError);
  EXPECT_EQ(renderer.previous_lines, (std::vector<std::string>{"a", "b"}));
  ::close(broken[1]);
  // Had the failed frame been stored, "X" would count as already drawn and the row would stay
  // wrong on the terminal. Because it was not, the next attempt writes it again.
  EXPECT_NE(renderer.frame_bytes(FrameBuffer{{"a", "X"}, std::nullopt}, false).find("X"), std::string::npos);
}

TEST(FrameCompose, TinyScreensAndTheSignInOverlay) {
  EXPECT_TRUE(build_frame(*make_state(0, 0)).lines.empty());
  // A width of zero still gives one empty line per row, so the line count matches the height.
  auto zero_width = build_frame(*make_state(0, 5));
  EXPECT_EQ(zero_width.lines, std::vector<std::string>(5, ""));

  auto state = make_state(200, 30);
  events::TuiAuthDialog dialog;
  dialog.title = "Sign in";
  // 221 characters, so at most 90 columns a row need three pieces: two hold at most 180 and three
  // up to 270.
  dialog.url = "https://example.test/" + std::string(200, 'q');
  dialog.input_label = "Code";
  state->apply_command(cmd::OpenAuthDialog{dialog});
  const auto frame = build_frame(*state);
  tamsu::testing::VtScreen screen(200, 30);
  TuiRenderer renderer;
  screen.feed(renderer.frame_bytes(frame, false));
  const auto title = screen.find("Sign in");
  ASSERT_TRUE(title);
  // The panel is 90 columns wide and centred: (200 - 90) / 2 puts its title in column 55.
  EXPECT_EQ(title->second, (200 - 90) / 2);
  // The URL is split into hyperlinked pieces of the panel's text width.
  std::size_t links = 0;
  // The sequence that ends a hyperlink has an empty target and doesn't match this prefix, so only
  // the openings are counted.
  for (const auto& osc : screen.osc_payloads()) links += osc.starts_with("8;;https://example.test/");
  EXPECT_EQ(links, 3u);
  // The input box is blank; the cursor is the panel's input line.
  EXPECT_FALSE(screen.find("Ask anything"));
  const auto input = screen.find("› Paste here...");
  ASSERT_TRUE(input);
  ASSERT_TRUE(frame.cursor);
  EXPECT_EQ(frame.cursor->y, input->first);
  // Two columns to the right of the marker: one for the marker itself and one for the space after
  // it.
  EXPECT_EQ(frame.cursor->x, input->second + 2);

  auto narrow = make_state(19, 30);
  narrow->apply_command(cmd::OpenAuthDialog{dialog});
  // At 19 columns the panel is left out altogether, and the frame has no cursor, so the terminal
  // cursor would be hidden.
  const auto narrow_frame = build_frame(*narrow);
  for (const auto& line : narrow_frame.lines) EXPECT_EQ(line.find("Sign in"), std::string::npos);
  EXPECT_FALSE(narrow_frame.cursor);
}

TEST(FrameCompose, InputBoxScrollsAndCountsHiddenLines) {
  auto state = make_state(20, 17);
  std::string text;
  // Each line ends in a newline, so the text has 13 lines, the last one empty, and the cursor is
  // on that one.
  for (int i = 0; i < 12; ++i) text += "line" + std::to_string(i) + "\n";
  state->apply_command(cmd::SetInput{text});
  state->cursor = text.size();
  const auto frame = build_frame(*state);
  const auto layout = state->current_layout();
  ASSERT_EQ(layout.input.height, 10);
  const std::string top = strip_ansi(frame.lines[layout.input.y]);
  const std::string bottom = strip_ansi(frame.lines[layout.input.y + 9]);
  EXPECT_TRUE(top.starts_with("─── ↑ 5 more ")) << top;
  std::string plain;
  for (int i = 0; i < 20; ++i) plain += "─";
  EXPECT_EQ(bottom, plain);
  ASSERT_TRUE(frame.cursor);
  EXPECT_EQ(frame.cursor->y, layout.input.y + 8);  // the cursor line is the last content row
}

// The third argument is a colour prefix put before the border, and the reset follows it. "─── ↑ 3
// more " takes 13 columns, so width 16 leaves 3 to fill; with 12 hidden lines the label takes 14
// and leaves 2.
TEST(Borders, PlainAndWithHiddenCounts) {
  const auto& R = theme().reset;
  EXPECT_EQ(format_border_top(4, 0, "C"), "C────" + R);
  EXPECT_EQ(format_border_top(16, 3, ""), "─── ↑ 3 more ───" + R);
  EXPECT_EQ(format_border_bottom(16, 12, ""), "─── ↓ 12 more ──" + R);
  EXPECT_EQ(format_border_bottom(5, 2, ""), "─── ↓ 2 more " + R);  // the label is never cut here
}

TEST(Slicing, ByVisibleColumns) {
  struct Case {
    std::string text;
    std::size_t a, e;
    std::string expected;
  };
  // The range includes its start and excludes its end. A wide character that overlaps it is taken
  // whole: 界 fills columns 1 and 2 and is returned for both 1 to 2 and 2 to 4. A combining mark
  // has no width and counts at the column after its base, so it is dropped when the range ends
  // there and kept when the range goes on. A tab counts as no column, which puts b in column 1.
  const Case cases[] = {
      {"a界b", 1, 2, "界"},   {"a界b", 3, 3, ""},      {"a界b", 2, 4, "界b"},     {"abc", 0, 10, "abc"},
      {"abc", 2, 1, ""},      {"e\u0301x", 0, 1, "e"}, {"ae\u0301x", 0, 2, "ae"}, {"ae\u0301x", 1, 3, "e\u0301x"},
      {"a\tb", 0, 2, "a\tb"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_by_visible_columns(c.text, c.a, c.e), c.expected) << c.text << c.a << c.e;
}

}  // namespace
}  // namespace tamsu::tui::frame

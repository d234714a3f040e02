#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "plain_renderer.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tui/footer.hpp"
#include "tamsu/tui/frame/transcript_rows.hpp"
#include "tamsu/tui/input/render.hpp"
#include "tamsu/tui/spinner/spinner.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace {

namespace cmd = events::cmd;
const Theme& T() { return theme(); }

// The header and status given here are the ones the header and status tests expect to see. Each
// call makes an independent state.
std::unique_ptr<TuiState> make_state(std::uint16_t w = 80, std::uint16_t h = 24) {
  events::TuiAppConfig config;
  config.header = "Tamsu";
  config.status = "ready";
  return std::make_unique<TuiState>(std::move(config), w, h, std::make_shared<testing::PlainRenderer>());
}

TEST(Footer, UsageAndModeStyling) {
  // 85% is coloured as a warning, 95.5% as an alarm and 50% not at all. The reset after the usage
  // also ends the dim style, so dim is opened again for the rest, even when nothing follows, as in
  // the second case. A percentage that is no number leaves the line plain.
  EXPECT_EQ(style_footer_left("~/w 85%/200k (cache)"),
            T().dim + "~/w " + T().ansi_yellow + "85%/200k" + T().reset + T().dim + " (cache)" + T().reset);
  EXPECT_EQ(style_footer_left("95.5%/1M"), T().dim + T().ansi_red + "95.5%/1M" + T().reset + T().dim + T().reset);
  EXPECT_EQ(style_footer_left("50%/200k"), T().dim + "50%/200k" + T().reset);
  EXPECT_EQ(style_footer_left("x%/200k"), T().dim + "x%/200k" + T().reset);
  EXPECT_EQ(style_footer_left("no usage"), T().dim + "no usage" + T().reset);
  // Everything from the word "mode" on is highlighted, in the accent colour for full and in the
  // warning colour for ask.
  EXPECT_EQ(style_footer_right("gpt • mode yolo/full"),
            T().dim + "gpt • " + T().accent + T().bold + "mode yolo/full" + T().reset);
  EXPECT_EQ(style_footer_right("mode ask"), T().dim + T().warning + T().bold + "mode ask" + T().reset);
  EXPECT_EQ(style_footer_right("model"), T().dim + "model" + T().reset);
}

TEST(Footer, LinesSideBySideOrJoined) {
  auto state = make_state(30, 24);
  state->footer = {"left", "right", "bottom", ""};
  auto lines = render_footer(*state, 30, 3);
  ASSERT_EQ(lines.size(), 3u);
  // 30 columns less 4 for "left" and 5 for "right" leave a gap of 21.
  EXPECT_EQ(strip_ansi(lines[0]), "left" + std::string(21, ' ') + "right");
  EXPECT_EQ(strip_ansi(lines[1]), "bottom" + std::string(24, ' '));
  EXPECT_EQ(lines[2], std::string(30, ' '));
  // 20 and 12 columns do not fit into 30, so the two are joined with two spaces and cut. Only six
  // of the eight remaining columns are compared, which leaves the look of the cut end open.
  state->footer = {std::string(20, 'L'), std::string(12, 'R'), "", ""};
  lines = render_footer(*state, 30, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(strip_ansi(lines[0]).starts_with(std::string(20, 'L') + "  RRRRRR"));
  EXPECT_EQ(visible_width(lines[0]), 30u);
  EXPECT_TRUE(render_footer(*state, 0, 2).empty());
}

TEST(Status, IdleBusyAndTranscriptLines) {
  auto state = make_state();
  auto rows = render_status_lines(*state, 40, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::string(40, ' '));
  // With two rows to fill, the status takes the lower one and the upper one stays blank.
  EXPECT_EQ(rows[1], pad_to_width(T().dim + "· ready" + T().reset, 40));
  EXPECT_EQ(format_plain_status_line("  Ctrl+O to view "), "Ctrl+O to view");
  EXPECT_EQ(format_plain_status_line("a • b"), "a • b");
  EXPECT_EQ(format_plain_status_line("  "), "");
  state->transcript_mode = true;
  EXPECT_EQ(strip_ansi(render_status_lines(*state, 40, 1)[0]), pad_to_width("· ready • follow on", 40));
  // Without a status, transcript mode supplies a text of its own in its place.
  state->status = "";
  state->viewport.follow = false;
  EXPECT_EQ(strip_ansi(render_status_lines(*state, 40, 1)[0]), pad_to_width("Transcript mode • follow paused", 40));
  state->transcript_mode = false;
  state->busy = true;
  // Of several queued messages the last is previewed, and its line feed is shown as a sign so that
  // the row stays a single line.
  state->queued_previews = {"older", "fix it\nplease"};
  EXPECT_EQ(strip_ansi(render_status_lines(*state, 80, 1)[0]),
            pad_to_width("Steering: fix it ⏎ please • Alt/Option+↑ edit queued", 80));
  // While anything is queued the preview takes the row, so it is emptied to bring the spinner's
  // line back.
  state->queued_previews.clear();
  state->status = "Working on it";
  const auto spinner_line = render_status_lines(*state, 80, 1)[0];
  EXPECT_NE(strip_ansi(spinner_line).find("Working on it"), std::string::npos);
}

// A status the controller sets while the turn works leads the spinner's line
// however the turn moves on, until the next status replaces it.
TEST(Status, ControllerStatusesShowWhileATurnWorks) {
  struct Case {
    const char* name;
    std::vector<events::TuiCommand> before, after;
    const char* progress;
  };
  // Each case brings the turn to a stage with before, and after adds an event that keeps it in
  // that stage. The notice is set between the two, so it has to outlast what the turn does next.
  const Case cases[] = {
      {"requesting", {cmd::TurnStarted{0}}, {}, "requesting response"},
      {"writing", {cmd::TurnStarted{0}, cmd::TextDelta{"Hel"}}, {cmd::TextDelta{"lo"}}, "writing"},
      {"running a tool",
       {cmd::TurnStarted{0}, cmd::ToolCallStarted{"a", "bash"}, cmd::ToolRunning{"a"}},
       {cmd::ToolOutput{"a", "x\n"}},
       "running bash"},
  };
  const std::string notice = "Cannot change sessions while a turn is running";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state(100, 30);
    for (const auto& command : c.before) state->apply_command(command);
    state->apply_command(cmd::SetStatus{notice});
    for (const auto& command : c.after) state->apply_command(command);
    std::string row = strip_ansi(render_status_lines(*state, 100, 1)[0]);
    const auto at = row.find(notice);
    EXPECT_NE(at, std::string::npos) << row;
    EXPECT_GT(row.find(c.progress), at) << row;
    // An empty status replaces the notice like any other, and the turn's own progress text must
    // still be there.
    state->apply_command(cmd::SetStatus{""});
    row = strip_ansi(render_status_lines(*state, 100, 1)[0]);
    EXPECT_EQ(row.find(notice), std::string::npos) << row;
    EXPECT_NE(row.find(c.progress), std::string::npos) << row;
  }
}

TEST(Header, ThreeRowsOrNone) {
  auto state = make_state();
  auto lines = render_header(*state, 40);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], pad_to_width(T().bold + spinner::title_escape(ColorTheme::Slate) + "Tamsu" + T().reset, 40));
  EXPECT_TRUE(strip_ansi(lines[1]).starts_with("Ctrl-C exit . / commands"));
  EXPECT_EQ(lines[2], std::string(40, ' '));
  state->header = "\x1b[2J";  // shown, never acted on
  // The escape byte is written out as the four visible characters \x1b, so strip_ansi finds no
  // sequence to remove and the row keeps all seven characters.
  EXPECT_EQ(strip_ansi(render_header(*state, 40)[0]), pad_to_width("\\x1b[2J", 40));
  // An empty header gives up its rows altogether instead of leaving three blank ones.
  state->header = "";
  EXPECT_TRUE(render_header(*state, 40).empty());
}

TEST(TranscriptRows, ToolHeadersAndNames) {
  const auto& t = T();
  EXPECT_EQ(frame::style_tool_header(0, "read done", "plain title", 40), t.bold + "plain title" + t.reset);
  // The second argument decides the colour of the glyph and the name: done is success, error is
  // error. A line range after the path is set apart in the accent colour; ":1x" in the next case
  // is no range and stays part of the path.
  EXPECT_EQ(frame::style_tool_header(0, "read done", "● read(src/a.cpp:10-20)", 40),
            t.success + "●" + t.reset + " " + t.bold + t.success + "Read" + t.reset + t.muted + "(src/a.cpp" + t.reset +
                t.bold + t.accent + ":10-20" + t.reset + t.muted + ")" + t.reset);
  EXPECT_EQ(
      frame::style_tool_header(0, "read done", "● read(src/a.cpp:1x)", 40),
      t.success + "●" + t.reset + " " + t.bold + t.success + "Read" + t.reset + t.muted + "(src/a.cpp:1x)" + t.reset);
  // A running glyph blinks every 500 ms (6.25 ticks).
  EXPECT_NE(frame::style_tool_header(6, "bash running", "● bash", 40).find("●"), std::string::npos);
  // At 500 / 6.25 = 80 ms a tick, tick 6 is 480 ms and still shows the full glyph, tick 7 is 560
  // ms and shows the dot.
  EXPECT_NE(frame::style_tool_header(7, "bash running", "● bash", 40).find("·"), std::string::npos);
  EXPECT_NE(frame::style_tool_header(0, "bash error", "● bash", 40).find(t.error + "●"), std::string::npos);
  EXPECT_EQ(frame::display_tool_header_name("ls"), "LS");
  EXPECT_EQ(frame::display_tool_header_name("web_fetch"), "web_fetch");
}

TEST(TranscriptRows, NotesSummariesAndWindow) {
  const auto& t = T();
  // The padding goes inside the colour, so a background reaches the full width of the row.
  EXPECT_EQ(frame::render_note_line("error", "bad", 5), t.error + "bad  " + t.reset);
  EXPECT_EQ(frame::render_note_line("status", "[Skills] x", 10), t.bold + t.note + "[Skills] x" + t.reset);
  EXPECT_EQ(frame::render_note_line("status", "  /help", 7), t.info + "  /help" + t.reset);
  // Widths count columns, not bytes: these three columns take seven bytes in UTF-8 and get no
  // padding.
  EXPECT_EQ(frame::render_note_line("compaction", "╰─ ", 3), t.compaction_bg + t.warning + "╰─ " + t.reset);
  EXPECT_EQ(frame::render_summary_header_line("branch summary", "x", 4),
            t.branch_summary_bg + t.bold + t.note + "╭─ x" + t.reset);

  auto state = make_state(30, 24);
  state->apply_command(cmd::Note{"first note", events::TuiNoteKind::Warning});
  state->refresh_projection(false);
  const auto& rows = state->projection.rows();
  auto lines = frame::render_transcript(*state, rows, 30, 20);
  ASSERT_EQ(lines.size(), 20u);
  // Collects the match over all lines, as the note's position in the window is not the point here;
  // its row must be coloured across the full 30 columns.
  bool found = false;
  for (const auto& l : lines) {
    EXPECT_EQ(visible_width(l), 30u);
    found |= l == t.warning + pad_to_width("first note", 30) + t.reset;
  }
  EXPECT_TRUE(found);
  // A top beyond the last row must give blank lines, not a read past the end of rows.
  state->viewport.top = rows.size() + 5;
  for (const auto& l : frame::render_transcript(*state, rows, 30, 4)) EXPECT_EQ(l, std::string(30, ' '));
}

TEST(TranscriptRows, SelectionKeepsColoursAfterItsEnd) {
  const std::string red = "\x1b[31m";
  // The reset that ends the selection ends the red as well, so the red is sent again before "ef".
  // The range is half open: 2 to 4 covers "cd".
  EXPECT_EQ(frame::highlight_columns(red + "abcdef\x1b[0m", 2, 4), red + "ab\x1b[7mcd\x1b[0m" + red + "ef\x1b[0m");
  // An end past the text is cut to the text's length, and the empty range below changes nothing.
  EXPECT_EQ(frame::highlight_columns("abc", 1, 10), "a\x1b[7mbc\x1b[0m");
  EXPECT_EQ(frame::highlight_columns("abc", 2, 2), "abc");
}

TEST(Dialogs, ApprovalBoxAndCursor) {
  auto state = make_state(60, 24);
  events::TuiApprovalDialog d;
  d.title = "Run command?";
  d.command = "rm -rf build";
  d.reason = "cleans";
  d.selected = events::TuiApprovalChoice::Deny;
  d.feedback = "use make clean";
  // The cursor stands after "use", the first three characters of the feedback.
  d.feedback_cursor = 3;
  state->apply_command(cmd::OpenApprovalDialog{d});
  auto box = input::render_approval_input(*state, 10, 60, 10);
  ASSERT_EQ(box.lines.size(), 10u);
  std::string all;
  for (const auto& l : box.lines) all += strip_ansi(l) + "\n";
  EXPECT_NE(all.find("→ No, and tell Tamsu what to do differently [n]"), std::string::npos);
  EXPECT_EQ(all.find("don't ask again"), std::string::npos);  // no session choice offered
  EXPECT_NE(all.find("    steer: use make clean"), std::string::npos);
  ASSERT_TRUE(box.cursor);
  // Four spaces, "steer: " and "use" make column 14.
  EXPECT_EQ(box.cursor->x, std::string_view("    steer: use").size());
  // The cursor's y is a screen row and the box starts at row 10, so subtracting 10 gives the index
  // into its lines.
  EXPECT_EQ(strip_ansi(box.lines[box.cursor->y - 10]).find("    steer:"), 0u);

  // One row has no room for the frame, so a plain label stands in for the input; two rows hold
  // only the upper and lower border and no text.
  auto one = input::render_input(*make_state(), 0, 10, 1, {});
  EXPECT_EQ(one.lines, std::vector<std::string>{"input     "});
  auto two = input::render_input(*make_state(), 0, 10, 2, frame::InputWrap{{""}, 0, 0});
  ASSERT_EQ(two.lines.size(), 2u);
  for (const auto& l : two.lines) EXPECT_TRUE(strip_ansi(l).starts_with("───")) << l;
}

TEST(Dialogs, SecretSignInInputShowsBullets) {
  auto state = make_state(80, 24);
  events::TuiAuthDialog d;
  d.title = "Key";
  d.input_label = "API key";
  d.secret_input = true;
  state->apply_command(cmd::OpenAuthDialog{d});
  // The dialog takes its value from the ordinary input text, so that is where the secret is set.
  state->input = "abc";
  state->cursor = 3;
  auto overlay = input::render_auth_dialog(*state, 80, 24);
  ASSERT_TRUE(overlay);
  // Guards the loop: without it the cursor checks would pass unnoticed if the bullets were never
  // drawn.
  bool shown = false;
  for (const auto& [row, line] : overlay->rows) {
    EXPECT_EQ(strip_ansi(line).find("abc"), std::string::npos);
    if (strip_ansi(line).find("› •••") != std::string::npos) {
      shown = true;
      ASSERT_TRUE(overlay->cursor);
      EXPECT_EQ(overlay->cursor->y, row);
      // The sign, a space and three bullets take five columns, which puts the cursor right behind
      // the last bullet.
      EXPECT_EQ(overlay->cursor->x, strip_ansi(line).find("›") + 5);
    }
  }
  EXPECT_TRUE(shown);
  // Seven rows are too few for the dialog, and then there is no overlay at all.
  EXPECT_FALSE(input::render_auth_dialog(*state, 80, 7));
}

TEST(Dialogs, UrlControlCharactersCannotEndTheHyperlink) {
  auto state = make_state(80, 24);
  events::TuiAuthDialog d;
  d.title = "Sign in";
  // A BEL ends a terminal hyperlink sequence. Left raw in the URL, it would close the link early
  // and the escape behind it would reach the terminal as a command of its own.
  d.url = "https://x.test/\x07\x1b]52;c;AAAA\x07";
  state->apply_command(cmd::OpenAuthDialog{d});
  auto overlay = input::render_auth_dialog(*state, 80, 24);
  ASSERT_TRUE(overlay);
  for (const auto& [row, line] : overlay->rows) EXPECT_EQ(line.find("\x1b]52"), std::string::npos);
}

TEST(GitBranch, BranchDetachedOutsideAndHung) {
  tamsu::testing::TempDir dir;
  const auto repo = dir.path() / "repo";
  std::filesystem::create_directories(repo);
  const std::string git = "git -C '" + repo.string() + "' ";
  ASSERT_EQ(
      std::system((git + "init -q -b trunk && " + git + "-c user.email=a@b -c user.name=a commit -q --allow-empty -m x")
                      .c_str()),
      0);
  EXPECT_EQ(detect_git_branch(repo), std::optional<std::string>("trunk"));
  ASSERT_EQ(std::system((git + "checkout -q --detach").c_str()), 0);
  EXPECT_EQ(detect_git_branch(repo), std::nullopt);
  EXPECT_EQ(detect_git_branch(dir.path()), std::nullopt);

  // A git that never answers costs its limit, or less when the read is cancelled.
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "git") << "#!/bin/sh\nsleep 30\n";
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  // Set only now because the commands above need the real git. The system directories stay on the
  // path for the script's sleep, behind the fake git that must be found first.
  core::env::ScopedOverride path("PATH", bin.string() + ":/usr/bin:/bin");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_git_branch(repo, std::chrono::milliseconds(300)), std::nullopt);
  // Leaves room for a slow machine over the 300 ms limit but stays far from the 30 seconds of the
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  core::CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_git_branch(repo, kGitBranchLimit, cancel), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The thread refers to cancel by reference and must end before it goes out of scope; destroying
  // a thread that was not joined would also terminate the program.
  canceller.join();
}

TEST(Spinner, ColoursFramesAndWords) {
  EXPECT_EQ(spinner::border_colour(ColorTheme::Slate), (spinner::Rgb{0x4c, 0xc9, 0xd7}));
  EXPECT_EQ(spinner::border_colour(ColorTheme::Pink), (spinner::Rgb{0xff, 0xc6, 0xd3}));
  EXPECT_EQ(spinner::border_colour(ColorTheme::Sunset), (spinner::Rgb{0xf7, 0xc6, 0xa5}));
  EXPECT_EQ(spinner::title_escape(ColorTheme::Ocean), "\x1b[38;2;130;190;220m");
  const auto flowers = spinner::bounce(spinner::Season::Flowers);
  // Six frames out and five back, as the turning point is not repeated: 6 + 5 = 11. Frame 5 is the
  // peak, and frame 6 is already on the way back.
  EXPECT_EQ(flowers.size(), 11u);
  EXPECT_EQ(flowers[5], "❀");
  EXPECT_EQ(flowers[6], "❁");
  EXPECT_EQ(flowers.back(), "·");
  // A source that always draws the same word still never repeats it.
  const spinner::RandomSource stuck = [](std::uint32_t) { return 4u; };
  // A draw of 4 stands for "Composing", as the "unknown" case shows. When that is the word to
  // avoid, the next one in the list is taken; from the last word this wraps round to "Thinking".
  EXPECT_EQ(spinner::random_vibe_excluding("Composing", stuck), "Considering");
  EXPECT_EQ(spinner::random_vibe_excluding("Whatchamacalliting", [](std::uint32_t) { return 29u; }), "Thinking");
  EXPECT_EQ(spinner::random_vibe_excluding("unknown", stuck), "Composing");
  EXPECT_EQ(spinner::random_vibe_excluding("not listed", [](std::uint32_t) { return 0u; }), "Thinking");
}

TEST(Spinner, LineLayoutAndStall) {
  // Draws of zero pick the first word and the shortest duration.
  spinner::SpinnerState s(spinner::Season::Flowers, [](std::uint32_t) { return 0u; });
  EXPECT_EQ(s.word, "Thinking");
  EXPECT_EQ(s.word_duration, 3000u);
  EXPECT_EQ(strip_ansi(s.render("message", 3)), "· …");
  EXPECT_EQ(strip_ansi(s.render("", 8)), "· Think");
  EXPECT_EQ(strip_ansi(s.render("short", 40)), "· short  ·  Thinking...");
  // The message needs 20 columns, and the separator with the word another 16. That is more than
  // 25, so the word is dropped before the message is cut.
  EXPECT_EQ(strip_ansi(s.render("a message too long", 25)), "· a message too long");
  // Too long even without the word: 19 columns are kept and the ellipsis fills the twentieth.
  EXPECT_EQ(strip_ansi(s.render("a message much too long for it", 20)), "· a message much to…");
  // Ten quiet seconds redden the line almost fully; an event brings it back slowly.
  for (int i = 0; i < 125; ++i) s.tick();
  EXPECT_GT(s.stall_intensity, 0.95f);
  s.note_model_event();
  const float before = s.stall_intensity;
  s.tick();
  // The event itself does not clear the intensity; each later tick takes a tenth of it away.
  EXPECT_NEAR(s.stall_intensity, before * 0.9f, 1e-4);
  // Snow steps every 50 ms, flowers every 200 ms.
  spinner::SpinnerState snow(spinner::Season::Snow, [](std::uint32_t) { return 0u; });
  snow.tick();
  // One tick of 80 ms holds one whole step of 50 ms; the flower's five ticks make 400 ms and so
  // two steps of 200 ms.
  EXPECT_EQ(snow.step_count, 1u);
  spinner::SpinnerState flower(spinner::Season::Flowers, [](std::uint32_t) { return 0u; });
  for (int i = 0; i < 5; ++i) flower.tick();
  EXPECT_EQ(flower.step_count, 2u);
}

}  // namespace
}  // namespace tamsu::tui

// Text from a model or a stored session on its way to the screen: whatever
// control characters it holds, the frame carries only the renderer's own
// styling and links, and the text shows each control in its visible form.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plain_renderer.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/tui/default_content_renderer.hpp"
#include "tamsu/tui/frame/frame.hpp"
#include "tamsu/tui/input/input_box.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace {

namespace cmd = events::cmd;
using core::types::ContentBlock;
using transcript::BlockKind;
using transcript::NewBlock;

// raw goes into the UI and shown must come out of it. name labels failures, and one test also
// picks a row by it, so renaming a row can change what is checked.
struct Hostile {
  std::string name;
  std::string raw;
  std::string shown;
};

// Carriage return has the short form \r, the others appear as \x and two hex digits. The C1 row is
// split into two literals because a hex escape takes in every hex digit that follows: written
// together, the 2 of "2J" would become part of \x9b.
const std::vector<Hostile> kHostile = {
    {"carriage return", "touch /tmp/owned\r$ ls -la", "touch /tmp/owned\\r$ ls -la"},
    {"clipboard write", "\x1b]52;c;SGVsbG8=\x07", "\\x1b]52;c;SGVsbG8=\\x07"},
    {"cursor moves and erase", "\x1b[2A\x1b[2K\x1b[2J", "\\x1b[2A\\x1b[2K\\x1b[2J"},
    {"window title", "\x1b]0;x\x07", "\\x1b]0;x\\x07"},
    {"C1 introducer",
     "\xc2\x9b"
     "2J",
     "\\x9b2J"},
    {"backspace", "rm -rf ~\b\b\b\b\b\b\b\bls", "rm -rf ~\\x08\\x08\\x08\\x08\\x08\\x08\\x08\\x08ls"},
    {"styling of its own", "\x1b[8mhidden\x1b[0m", "\\x1b[8mhidden\\x1b[0m"},
};

// The offset of the first byte a terminal would act on, past the renderer's
// SGR styling and OSC 8 links (whose targets hold no control either).
std::optional<std::size_t> first_control(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b == 0x1b && line.substr(i).starts_with("\x1b]8;")) {
      const std::size_t end = line.find('\x07', i);
      // A link without its BEL would swallow the text after it, so its ESC is reported.
      if (end == std::string_view::npos) return i;
      // The body is searched from the byte after ESC, so the inner offset is shifted by i + 1:
      // with the link at 4 and a control at 6 inside, the result is 11.
      if (auto inner = first_control(line.substr(i + 1, end - i - 1))) return i + 1 + *inner;
      i = end + 1;
      continue;
    }
    if (b == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t k = i + 2;
      while (k < line.size() && line[k] >= 0x30 && line[k] <= 0x3F) ++k;
      // Styling ends in m and is skipped. In "\x1b[2J" the scan stops at J instead, and the ESC
      // falls through to the test below.
      if (k < line.size() && line[k] == 'm') {
        i = k + 1;
        continue;
      }
    }
    // Tab and newline count as controls too, since a finished frame line should hold neither.
    if (b < 0x20 || b == 0x7F) return i;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F; from C2 A0 on the characters are printable.
    if (b == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F) return i;
    ++i;
  }
  return std::nullopt;
}

struct HostileText : ::testing::Test {
  // Declared before state, so it is set up first and destroyed after the state that may read HOME.
  core::env::ScopedOverride home{"HOME", "/home/al"};
  std::unique_ptr<TuiState> state;

  // Builds a new state for each table row, so text left by an earlier row cannot satisfy a later
  // search.
  void fresh(std::shared_ptr<const ContentRenderer> renderer = std::make_shared<DefaultContentRenderer>()) {
    events::TuiAppConfig config;
    config.header = "Tamsu";
    state = std::make_unique<TuiState>(std::move(config), 120, 40, std::move(renderer));
  }
  void apply(events::TuiCommand c) { (void)state->apply_command(std::move(c)); }

  // The frame's text without styling, after checking every line of it.
  std::string screen(const Hostile& c) {
    // Brings the projection up to date with the commands applied so far before the frame is built
    // from it.
    state->refresh_projection(false);
    std::string plain;
    for (const auto& line : frame::build_frame(*state).lines) {
      // Looks at the line before strip_ansi, which would remove the very sequences being searched
      // for.
      const auto at = first_control(line);
      EXPECT_FALSE(at) << c.name << ": " << line.substr(at.value_or(0));
      plain += strip_ansi(line) + "\n";
    }
    return plain;
  }
  static void expect_shown(const std::string& plain, const Hostile& c, const std::vector<std::string>& parts) {
    for (const auto& part : parts) {
      // Rows are joined with newlines, so a part without one has to fit on a single row to be
      // found.
      EXPECT_NE(plain.find(part), std::string::npos) << c.name << ": " << part << "\n" << plain;
    }
  }
};

TEST_F(HostileText, ToolCallTitleBodyStatusAndOutput) {
  for (const auto& c : kHostile) {
    fresh();
    apply(cmd::TurnStarted{0});
    apply(cmd::ToolCallStarted{"c1", "bash"});
    // dump() writes control characters as JSON escapes, so the raw ones exist again only after the
    // renderer has parsed the arguments.
    apply(cmd::ToolCallArgsDelta{"c1", nlohmann::json{{"command", "echo " + c.raw}}.dump()});
    apply(cmd::ToolRunning{"c1"});
    // Checked before the result arrives, because the status line names the call while it runs.
    expect_shown(screen(c), c, {"running Bash(echo " + c.shown + ")"});
    apply(cmd::ToolResult{
        "c1", {ContentBlock::Text{"out " + c.raw}}, std::nullopt, nlohmann::json{{"exitCode", 0}}, false});
    apply(cmd::TurnCompleted{});
    const std::string done = screen(c);
    // The space after each part shows that the text ends there and nothing more of the command
    // follows.
    expect_shown(done, c, {"● Bash(echo " + c.shown + ") ", "⎿  echo " + c.shown + " "});
    // A command's output keeps its colours; every other control shows.
    if (c.name != "styling of its own") expect_shown(done, c, {"out " + c.shown});
  }
}

// A renderer that passes the argument text through as it is still cannot
// reach the terminal with it: the transcript and the status line show it.
TEST_F(HostileText, RunningCallOfARendererThatPassesTextThrough) {
  for (const auto& c : kHostile) {
    fresh(std::make_shared<testing::PlainRenderer>());
    apply(cmd::TurnStarted{0});
    apply(cmd::ToolCallStarted{"c1", "plugin"});
    // These arguments are not JSON, so the raw bytes reach the title without any decoding in
    // between.
    apply(cmd::ToolCallArgsDelta{"c1", "say " + c.raw});
    apply(cmd::ToolRunning{"c1"});
    expect_shown(screen(c), c, {"● plugin(say " + c.shown + ")", "running plugin(say " + c.shown + ")"});
  }
}

TEST_F(HostileText, ApprovalDialogShowsTheCommandThatRuns) {
  for (const auto& c : kHostile) {
    fresh();
    events::TuiApprovalDialog d;
    d.title = "Run " + c.raw;
    // The real newline splits the command into two rows, the first after "$ " and the second
    // indented by two spaces, while controls within a row are spelled out.
    d.command = "echo " + c.raw + "\nrm -f notes.txt";
    d.reason = "asked " + c.raw;
    d.details = {"detail " + c.raw};
    d.allow_session = true;
    d.session_scope = "`echo " + c.raw + "`";
    apply(cmd::OpenApprovalDialog{d});
    const std::string plain = screen(c);
    expect_shown(plain, c,
                 {"Run " + c.shown, "$ echo " + c.shown + " ", "  rm -f notes.txt", "Reason: asked " + c.shown,
                  "detail " + c.shown, "`echo " + c.shown + "`"});
    // The measured height must equal the number of lines built. Spelled-out controls are longer
    // than raw ones, so measuring the raw text could give another wrap and another count.
    EXPECT_EQ(input::measure_approval_input(d, 118), input::approval_input_content(d, 118).lines.size());
  }
}

TEST_F(HostileText, SignInDialog) {
  for (const auto& c : kHostile) {
    fresh();
    events::TuiAuthDialog d;
    // Every field has its own leading word, so a match for one cannot come from another.
    d.title = "Sign in " + c.raw;
    d.message = "message " + c.raw;
    d.steps = {{"step " + c.raw, events::TuiAuthStepStatus::Active}};
    d.lines = {"line " + c.raw};
    d.input_label = "label " + c.raw;
    apply(cmd::OpenAuthDialog{d});
    expect_shown(
        screen(c), c,
        {"Sign in " + c.shown, "● message " + c.shown, "step " + c.shown, "line " + c.shown, "label " + c.shown});
  }
}

TEST_F(HostileText, StreamedAnswerAndThinking) {
  for (const auto& c : kHostile) {
    fresh();
    apply(cmd::TurnStarted{0});
    apply(cmd::ThinkingDelta{"pondering " + c.raw});
    // Puts the raw text in inline code, in running text and in a fenced block, three places in the
    // Markdown with different handling. The fenced copy is expected at the very start of a row.
    apply(cmd::TextDelta{"**Answer** with `code " + c.raw + "` and " + c.raw + "\n\n```sh\n" + c.raw + "\n```\n"});
    apply(cmd::TurnCompleted{});
    const std::string plain = screen(c);
    expect_shown(plain, c,
                 {"pondering " + c.shown, "Answer with `code " + c.shown + "` and " + c.shown, "\n" + c.shown + " "});
  }
}

TEST_F(HostileText, ResumedSessionBlocks) {
  for (const auto& c : kHostile) {
    fresh();
    // The stored blocks arrive in one piece through ReplaceTranscript, past the streaming
    // commands, so treatment given only to deltas would not reach them.
    transcript::Transcript stored;
    stored.append_root_block(NewBlock{"prompt", "asked " + c.raw, false, false, BlockKind::Prompt});
    const auto answer =
        stored.append_root_block(NewBlock{"assistant", "plain answer " + c.raw, false, false, BlockKind::Assistant});
    (void)stored.append_child_block(answer,
                                    NewBlock{"thinking", "thought " + c.raw, false, false, BlockKind::Thinking});
    auto call =
        stored.append_child_block(answer, NewBlock{"tool " + c.raw, "args " + c.raw, false, true, BlockKind::ToolCall});
    // The next line dereferences call, so the test has to stop here if the block was not added.
    ASSERT_TRUE(call);
    (void)stored.append_child_block(*call, NewBlock{"output", "result " + c.raw, false, false, BlockKind::ToolOutput});
    stored.append_root_block(NewBlock{"branch summary", "summed " + c.raw, false, false, BlockKind::Note});
    apply(cmd::ReplaceTranscript{std::move(stored)});
    const std::string plain = screen(c);
    // The tool output is not among these parts; for it the test relies on the control check that
    // screen makes on every line.
    expect_shown(plain, c,
                 {"❯ asked " + c.shown, "plain answer " + c.shown, "thought " + c.shown, "● tool " + c.shown,
                  "args " + c.shown, "summed " + c.shown});
  }
}

// The parser turns character references into the characters themselves.
TEST(HostileMarkdown, DecodedCharactersAreShownWhereverTheyLand) {
  struct Case {
    std::string markdown;
    std::string shown;
  };
  // &#27; is ESC, &#7; BEL and &#127; DEL. The missing ** in the expected text shows that the
  // Markdown was parsed and not passed through. The link row also has an ESC in its target, which
  // does not show as text.
  const std::vector<Case> cases = {
      {"**a** &#27;]52;c;SGVsbG8=&#7;", "a \\x1b]52;c;SGVsbG8=\\x07"},
      {"**a** x&#13;y", "a x\\ry"},
      {"**a** &#x9b;2J &#8;&#127;", "a \\x9b2J \\x08\\x7f"},
      {"[&#27;]0;x&#7;](https://e.test/&#27;[2J)", "\\x1b]0;x\\x07"},
      {"| a |\n|---|\n| &#27;[2J |", "\\x1b[2J"},
      {"# &#27;[1mtitle", "# \\x1b[1mtitle"},
      {"x\n\n```sh\necho \x1b]52;c;SGVsbG8=\x07\n```", "echo \\x1b]52;c;SGVsbG8=\\x07"},
  };
  const DefaultContentRenderer renderer;
  for (const auto& c : cases) {
    std::string plain;
    for (const auto& line : renderer.render_markdown(c.markdown, 80)) {
      // first_control looks inside links as well, so this covers the link target that strip_ansi
      // removes on the next line.
      EXPECT_FALSE(first_control(line)) << c.markdown << ": " << line;
      plain += strip_ansi(line) + "\n";
    }
    EXPECT_NE(plain.find(c.shown), std::string::npos) << c.markdown << "\n" << plain;
  }
}

}  // namespace
}  // namespace tamsu::tui

// The UI driver on a real pseudo-terminal, its output shown by libvterm.

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/tui_host.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/testing/pty_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tui/runtime/driver.hpp"

namespace tamsu::tui {
namespace {

using tamsu::testing::PtyOptions;
using tamsu::testing::PtyProcess;

core::process::RunOptions limited(int ms) {
  core::process::RunOptions o;
  o.timeout = std::chrono::milliseconds(ms);
  return o;
}

// The link leads to the running test program, which main turns into the host when
// TAMSU_TUI_TEST_HOST is set.
std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The caller's variables go after the defaults, so a second TERM is meant to replace the first.
// Some tests also set a name listed in unset_env, which works only if the removals are applied
// before the settings. Removing these names keeps the developer's own environment from changing
// the results.
PtyOptions host(std::string script, std::vector<std::pair<std::string, std::string>> env = {}) {
  PtyOptions o;
  o.argv = {self_exe()};
  o.env = {{"TAMSU_TUI_TEST_HOST", std::move(script)}, {"TERM", "xterm-256color"}};
  for (auto& e : env) o.env.push_back(std::move(e));
  o.unset_env = {"TAMSU_DISABLE_SYNC_UPDATES", "NO_COLOR", "TAMSU_TUI_COMPAT", "WAYLAND_DISPLAY", "DISPLAY"};
  return o;
}

// Compares the four flag words and the control characters one by one; line speeds are left out.
bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

bool seen(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Counts how often a mode was switched on over the whole run. A mode that is set and reset around
// a frame may be off again by the time a test looks, so its current state would prove nothing.
int mode_sets(const PtyProcess& p, int mode) {
  int n = 0;
  for (const auto& c : p.mode_changes()) n += c.mode == mode && c.set;
  return n;
}

// The screen is back to the shell's: main screen, modes off, cursor shown,
// settings as they were.
void expect_restored(const PtyProcess& p, const termios& before) {
  EXPECT_FALSE(p.alternate_screen());
  EXPECT_TRUE(p.cursor_visible());
  for (int mode : {1000, 1002, 1003, 1006, 1015, 2004}) EXPECT_FALSE(p.mode(mode)) << mode;
  // libvterm keeps the kitty pop to itself: look for it in the bytes.
  EXPECT_NE(p.output().rfind("\x1b[<u"), std::string::npos);
  // This sequence takes back the ">4;2m" sent at the start. The emulator lists both among those it
  // does not know, so they are looked up there.
  EXPECT_TRUE(seen(p.unknown_csi(), ">4m"));
  EXPECT_TRUE(same_settings(p.slave_settings(), before));
}

TEST(PtyDriver, EntersTheInteractiveStateAndRestoresItOnQuit) {
  PtyProcess p(host("idle"));
  // The settings from before the host changed them are the reference for the comparison after its
  // exit.
  const termios before = p.initial_settings();
  ASSERT_TRUE(p.wait_for_text("hello from the host")) << p.screen_text();
  EXPECT_TRUE(p.alternate_screen());
  for (int mode : {1000, 1002, 1003, 1006, 1015, 2004}) EXPECT_TRUE(p.mode(mode)) << mode;
  EXPECT_TRUE(seen(p.unknown_csi(), ">1u"));
  EXPECT_TRUE(seen(p.unknown_csi(), ">4;2m"));
  const termios raw = p.slave_settings();
  // Without ICANON and ISIG each key arrives at once and Ctrl+C arrives as a byte. Without ICRNL,
  // Enter stays "\r", and without OPOST the driver's output reaches the terminal unaltered.
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);

  // Cells, not bytes: the title bold in the theme's colour, the note bold.
  const auto title = p.find("Tamsu test host");
  ASSERT_TRUE(title);
  // find gives row and column, both counted from 0, in the order that cell takes them.
  auto c = p.cell(title->first, title->second);
  EXPECT_TRUE(c.bold);
  EXPECT_EQ(c.fg, 0x8abeb7u);
  const auto note = p.find("hello from the host");
  ASSERT_TRUE(note) << p.screen_text();
  EXPECT_TRUE(p.cell(note->first, note->second).bold);
  EXPECT_TRUE(p.find("· ready"));
  // The cursor sits in the empty input box, after its top border.
  const auto box = p.find("Ask anything");
  ASSERT_TRUE(box);
  EXPECT_EQ(p.cursor(), std::make_pair(box->first, 0));
  EXPECT_TRUE(p.cursor_visible());

  p.write("\x03");  // Ctrl+C: raw mode sends the byte instead of a signal
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  // The exit status has a meaning only after a normal exit, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  expect_restored(p, before);
}

TEST(PtyDriver, ResizeRedrawsAtTheNewSize) {
  PtyProcess p(host("idle"));
  ASSERT_TRUE(p.wait_for_text("model test"));
  EXPECT_EQ(p.find("model test")->first, 22);
  p.resize(100, 30);
  ASSERT_TRUE(p.wait_for_text("resized to 100x30")) << p.screen_text();
  // The new status text can show up before the rest of the frame is in place, so the footer is
  // polled for too. Row 28 is the last but one of 30 rows counted from 0.
  ASSERT_TRUE(p.wait_for([&] {
    auto at = p.find("model test");
    return at && at->first == 28;
  })) << p.screen_text();
  // "model test" is 10 characters long and ends at the right edge, so at 100 columns it starts in
  // column 90.
  EXPECT_EQ(p.find("model test")->second, 100 - 10);
}

TEST(PtyDriver, FramesAreSynchronizedUpdatesUnlessDisabled) {
  {
    PtyProcess p(host("idle"));
    ASSERT_TRUE(p.wait_for_text("Tamsu test host"));
    EXPECT_GE(mode_sets(p, 2026), 1);
  }
  // The mixed spelling checks that the terminal's name is compared without regard to case.
  for (const char* term : {"dumb", "DuMb"}) {
    PtyProcess p(host("idle", {{"TERM", term}}));
    ASSERT_TRUE(p.wait_for_text("Tamsu test host"));
    EXPECT_EQ(mode_sets(p, 2026), 0) << term;
  }
  PtyProcess p(host("idle", {{"TAMSU_DISABLE_SYNC_UPDATES", "1"}}));
  ASSERT_TRUE(p.wait_for_text("Tamsu test host"));
  EXPECT_EQ(mode_sets(p, 2026), 0);
}

// The first words of a stream reach the screen from the sending thread while
// the thread of the UI's loop is held.
TEST(PtyDriver, AStreamsFirstWordsAreDrawnWithoutTheLoopsThread) {
  PtyProcess p(host("held"));
  ASSERT_TRUE(p.wait_for_text("hello from the host")) << p.screen_text();
  ASSERT_TRUE(p.wait_for_text("words while the loop is held", std::chrono::seconds(3))) << p.screen_text();
  // The loop's own later text must still be absent; otherwise the words could have been drawn by
  // the loop after it was let go.
  EXPECT_EQ(p.screen_text().find("held no more"), std::string::npos);
  ASSERT_TRUE(p.wait_for_text("held no more")) << p.screen_text();
}

TEST(PtyDriver, ClosedCommandChannelDrawsOnceMoreAndEnds) {
  PtyProcess p(host("close"));
  const termios before = p.initial_settings();
  // No key is written here: the host has to end by itself. By then the alternate screen is gone,
  // so the last frame is looked for in the raw output.
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The last frame showed the status sent just before the close.
  EXPECT_NE(p.output().find("closing"), std::string::npos);
  expect_restored(p, before);
}

TEST(PtyDriver, TerminationSignalRestoresAndExitsWith128PlusSignal) {
  for (int sig : {SIGTERM, SIGHUP}) {
    PtyProcess p(host("idle"));
    const termios before = p.initial_settings();
    // Waiting for the first frame makes sure that the UI is up when the signal arrives; an earlier
    // one could hit the host before it had anything to restore.
    ASSERT_TRUE(p.wait_for_text("Tamsu test host"));
    ::kill(p.pid(), sig);
    auto status = p.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    // The host catches the signal and exits normally, so SIGTERM (15) gives 143 and SIGHUP (1)
    // gives 129.
    EXPECT_EQ(WEXITSTATUS(*status), 128 + sig);
    expect_restored(p, before);
  }
}

TEST(PtyDriver, CrashRestoresTheTerminalAndKeepsTheDefaultAction) {
  // An invalid access, and a stack overflow, whose handler needs a stack of its own.
  for (const char* script : {"segv", "overflow"}) {
    PtyProcess p(host(script));
    const termios before = p.initial_settings();
    ASSERT_TRUE(p.wait_for_text("Tamsu test host")) << script;
    auto status = p.wait_exit();
    ASSERT_TRUE(status) << script;
    // Unlike the termination signals above, a crash must still end the process by the signal
    // itself, so that its parent sees SIGSEGV and not an ordinary exit code.
    ASSERT_TRUE(WIFSIGNALED(*status)) << script << " " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV) << script;
    expect_restored(p, before);
  }
}

TEST(PtyDriver, LogsGoToTheDebugLogWhileTheUiOwnsTheTerminal) {
  tamsu::testing::TempDir dir;
  // The test does not create the "state" directory, so the host has to.
  const auto log = dir.path() / "state" / "tui-debug.log";
  PtyProcess p(host("log", {{"TAMSU_TUI_TEST_DEBUG_LOG", log.string()}}));
  ASSERT_TRUE(p.wait_for_text("logged")) << p.screen_text();
  p.write("\x03");
  // The log is read only after the host has ended, when nothing more can be added to it.
  ASSERT_TRUE(p.wait_exit());
  std::ifstream in(log);
  const std::string written(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(written.find("logged while drawing"), std::string::npos) << written;
  EXPECT_NE(written.find("written while drawing"), std::string::npos) << written;
  // "while drawing" is the common end of both messages, so this one search shows that neither
  // reached the terminal.
  EXPECT_EQ(p.output().find("while drawing"), std::string::npos);
  // After the restore, standard error is the terminal again.
  EXPECT_NE(p.output().find("host done"), std::string::npos);
}

// The host is started as a plain child and not through the pseudo-terminal harness. The time limit
// keeps a host that wrongly goes on running from holding up the tests.
TEST(PtyDriver, WithoutATerminalTheHostEndsWithStatusOne) {
  core::process::Command c;
  c.program = self_exe();
  c.env_changes = {{"TAMSU_TUI_TEST_HOST", "idle"}};
  auto out = core::process::run(c, limited(10000));
  EXPECT_EQ(out.status.code, 1);
}

// The screen without its status row, which tells of a resize a multiplexer
// may or may not send at start.
std::string without_status(const PtyProcess& p) {
  std::string out;
  for (int r = 0; r < p.screen().rows(); ++r) {
    const auto row = p.screen().row_text(r);
    // The row is replaced and not dropped, so its position and the number of rows still count in
    // the comparison.
    out += row.starts_with("· ") ? std::string("<status>") : row;
    out += '\n';
  }
  return out;
}

// The same screen straight on the terminal and inside tmux and screen.
TEST(PtyDriver, MultiplexersShowTheSameCells) {
  std::string direct;
  {
    PtyProcess p(host("idle"));
    ASSERT_TRUE(p.wait_for_text("model test"));
    // Both texts are awaited because the footer may be drawn before the note; a reference taken
    // too early would never match the later screens.
    ASSERT_TRUE(p.wait_for_text("hello from the host"));
    direct = without_status(p);
  }
  tamsu::testing::TempDir dir;
  {
    const std::string socket = (dir.path() / "tmux.sock").string();
    auto o = host("idle");
    // A socket of its own starts a new server, which takes over the host's variables from this
    // environment, and the empty configuration keeps personal settings out. The ";" is an argument
    // by itself and separates two tmux commands. Turning the status line off gives its row back to
    // the host.
    o.argv = {"tmux", "-S", socket, "-f", "/dev/null", "new-session", self_exe(), ";", "set-option", "status", "off"};
    {
      PtyProcess p(o);
      EXPECT_TRUE(p.wait_for([&] { return without_status(p) == direct; })) << p.screen_text();
    }
    // The tmux server outlives the client that the harness ran, so it has to be stopped by name or
    // it would stay behind with its host.
    core::process::Command kill;
    kill.program = "tmux";
    kill.args = {"-S", socket, "kill-server"};
    core::process::run(kill, limited(5000));
  }
  {
    const auto screendir = dir.path() / "screens";
    std::filesystem::create_directories(screendir);
    // screen insists on a socket directory that only its owner can enter, and the default
    // permissions usually allow more.
    std::filesystem::permissions(screendir, std::filesystem::perms::owner_all);
    const auto rc = dir.path() / "screenrc";
    // The startup message would cover the host's screen until a key is pressed.
    std::ofstream(rc) << "startup_message off\n";
    auto o = host("idle", {{"SCREENDIR", screendir.string()}});
    o.argv = {"screen", "-c", rc.string(), "-S", "tamsu-test", self_exe()};
    {
      PtyProcess p(o);
      EXPECT_TRUE(p.wait_for([&] { return without_status(p) == direct; })) << p.screen_text();
    }
    core::process::Command quit;
    quit.program = "screen";
    quit.args = {"-S", "tamsu-test", "-X", "quit"};
    // The session is found through its socket directory, so the quit command needs the same
    // SCREENDIR as the start.
    quit.env_changes = {{"SCREENDIR", screendir.string()}};
    core::process::run(quit, limited(5000));
  }
}

// ---- typing, pastes and the mouse on a real terminal ------------------------

TEST(PtyInput, WideCharactersAndCombiningMarksInTheInputBox) {
  PtyProcess p(host("idle"));
  ASSERT_TRUE(p.wait_for_text("Ask anything"));
  p.write("日本 e\u0301x");
  ASSERT_TRUE(p.wait_for_text("日本")) << p.screen_text();
  const auto at = *p.find("日本");
  // The x is typed last, so once it shows the whole text is drawn. The columns add up as 日 0–1, 本
  // 2–3, the space 4, e with its accent 5 and x 6, which leaves the cursor in column 7.
  ASSERT_TRUE(p.wait_for([&] { return p.cell(at.first, at.second + 6).text == "x"; })) << p.screen_text();
  EXPECT_EQ(p.cell(at.first, at.second).text, "日");
  EXPECT_EQ(p.cell(at.first, at.second + 1).text, "");  // its right half
  EXPECT_EQ(p.cell(at.first, at.second + 2).text, "本");
  EXPECT_EQ(p.cell(at.first, at.second + 5).text, "e\u0301");
  EXPECT_EQ(p.cell(at.first, at.second + 6).text, "x");
  EXPECT_EQ(p.cursor(), std::make_pair(at.first, at.second + 7));
}

TEST(PtyInput, ShiftEnterInsertsALineInBothKeyboardForms) {
  // Both forms carry key code 13 for Enter and modifier 2 for Shift, only in a different order.
  for (const char* shift_enter : {"\x1b[13;2u", "\x1b[27;2;13~"}) {
    PtyProcess p(host("idle"));
    ASSERT_TRUE(p.wait_for_text("Ask anything"));
    p.write("first");
    p.write(shift_enter);
    p.write("second");
    ASSERT_TRUE(p.wait_for_text("second")) << p.screen_text();
    const auto one = p.find("first"), two = p.find("second");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(two->first, one->first + 1) << p.screen_text();
    EXPECT_EQ(p.output().find("Working..."), std::string::npos);  // nothing was submitted
  }
}

TEST(PtyInput, ElevenLinePasteShowsItsPlaceholder) {
  PtyProcess p(host("idle"));
  ASSERT_TRUE(p.wait_for_text("Ask anything"));
  std::string text;
  // Each of the 11 lines ends in a newline, and the placeholder must say 11: the empty rest after
  // the last newline is not counted.
  for (int i = 0; i < 11; ++i) text += "pasted line " + std::to_string(i) + "\n";
  p.paste(text);
  ASSERT_TRUE(p.wait_for_text("[paste #1 +11 lines]")) << p.screen_text();
  EXPECT_FALSE(p.find("pasted line"));
  // Enter sends it; the transcript shows the placeholder, not the text.
  p.write("\r");
  ASSERT_TRUE(p.wait_for_text("Working...")) << p.screen_text();
  EXPECT_FALSE(p.find("pasted line"));
}

TEST(PtyInput, WheelScrollsTheTranscript) {
  PtyProcess p(host("long"));
  ASSERT_TRUE(p.wait_for_text("row 59")) << p.screen_text();
  // The arguments are button, column and row; button 64 is the wheel turned up.
  p.mouse_sgr(64, 10, 5);  // wheel up over the transcript
  ASSERT_TRUE(p.wait_for_text("follow off • Esc to jump to latest")) << p.screen_text();
  EXPECT_FALSE(p.find("row 59"));
  p.write("\x1b");  // Esc: back to the newest output
  ASSERT_TRUE(p.wait_for_text("row 59")) << p.screen_text();
}

TEST(PtyInput, DragCopiesThroughOsc52) {
  PtyProcess p(host("long"));
  ASSERT_TRUE(p.wait_for_text("row 58")) << p.screen_text();
  p.write("\x19");  // Ctrl+Y: selection mode
  ASSERT_TRUE(p.wait_for_text("selection mode enabled"));
  const auto at = *p.find("row 58");
  // Press, two moves and release: 32 is the motion flag added to button 0, and the false at the
  // end marks the release. "row 58" fills six columns, so the drag ends at offset 5, and the cell
  // under the pointer belongs to the selection.
  p.mouse_sgr(0, at.second, at.first);
  p.mouse_sgr(32, at.second + 2, at.first);
  p.mouse_sgr(32, at.second + 5, at.first);
  p.mouse_sgr(0, at.second + 5, at.first, false);
  ASSERT_TRUE(p.wait_for_text("Copied selection (1 line(s))")) << p.screen_text();
  // The status text and the copy sequence need not arrive together, so the sequence is awaited
  // separately.
  ASSERT_TRUE(p.wait_for([&] { return !p.osc_payloads().empty(); }));
  // The recorded payload lacks the opening and closing bytes, which are put back to compare it
  // with the full sequence.
  EXPECT_EQ("\x1b]" + p.osc_payloads().back() + "\x07", runtime::osc52_sequence("row 58"));
}

}  // namespace
}  // namespace tamsu::tui

// The test program doubles as the host the tests above run on a terminal.
int main(int argc, char** argv) {
  // This has to come before the test run: a child that missed it would run all the tests again,
  // and those would start further children.
  if (tamsu::core::env::get("TAMSU_TUI_TEST_HOST")) return tamsu::tui::testing::run_tui_host();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

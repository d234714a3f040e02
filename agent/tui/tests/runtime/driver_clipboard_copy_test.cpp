// Copying to the desktop's clipboard: the program that serves the selection
// keeps running after the copy, and the terminal gets the OSC 52 sequence.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plain_renderer.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tui/runtime/driver.hpp"
#include "tamsu/tui/state.hpp"

namespace tamsu::tui {
namespace {

namespace fs = std::filesystem;

// The unnamed stream is destroyed at the end of its statement, so the text is flushed and the file
// closed before the mode changes and before the script is run; Linux refuses to execute a file
// still open for writing.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// A file that cannot be opened reads as an empty string, so callers first wait for the file when a
// missing one has to count as a failure.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks for the name every 20 ms and never at the content. That is enough for the fakes below:
// they write to a ".part" file and rename it, so the final name appears only with the whole text
// in it.
bool wait_for_file(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Like the real programs, the fakes hand the text to a process of their own
// that outlives them; it writes the text down only after the call returned.
constexpr const char* kServingCopy =
    "cat > \"$0.text.part\"\n"
    "printf '%s\\n' \"$@\" > \"$0.args\"\n"
    "( sleep 0.3; mv \"$0.text.part\" \"$0.text\" ) </dev/null >/dev/null 2>&1 &\n";

TEST(ClipboardCopy, TheServingProcessOutlivesTheCall) {
  struct Case {
    const char* program;
    std::optional<std::string> wayland, display;
    std::string expected_args;
  };
  // With no arguments, printf still runs its format once, so a bare wl-copy leaves a single "\n",
  // while xclip's three arguments leave one line each. The first case sets both variables, so it
  // also checks that Wayland goes first.
  const Case cases[] = {
      {"wl-copy", "wayland-0", ":0", "\n"},
      {"xclip", std::nullopt, ":0", "-selection\nclipboard\n-i\n"},
  };
  for (const auto& c : cases) {
    tamsu::testing::TempDir dir;
    write_script(dir.path() / "wl-copy", kServingCopy);
    write_script(dir.path() / "xclip", kServingCopy);
    // The fakes' directory comes first, so they hide installed programs of the same name; the
    // system directories stay because the scripts need cat, sleep and mv.
    core::env::ScopedOverride path("PATH", dir.path().string() + ":/usr/bin:/bin");
    core::env::ScopedOverride wayland("WAYLAND_DISPLAY", c.wayland);
    core::env::ScopedOverride display("DISPLAY", c.display);
    runtime::copy_to_system_clipboard("copied ✓ text");
    const fs::path base = dir.path() / c.program;
    // The arguments are written before the background part starts, so once the text file is there
    // the ".args" file is complete too.
    ASSERT_TRUE(wait_for_file(base.string() + ".text")) << c.program;
    EXPECT_EQ(read_file(base.string() + ".text"), "copied ✓ text");
    EXPECT_EQ(read_file(base.string() + ".args"), c.expected_args);
    // Only the program for the running desktop is used.
    const char* other = std::string_view(c.program) == "xclip" ? "wl-copy" : "xclip";
    EXPECT_FALSE(fs::exists(dir.path() / (std::string(other) + ".args"))) << c.program;
  }
}

TEST(ClipboardCopy, HungOrMissingProgramsCostAtMostTheLimit) {
  tamsu::testing::TempDir dir;
  // This fake takes all its input and then stays for 30 seconds, so a call that waited for its
  // exit without a limit would overrun the 8 seconds allowed below.
  write_script(dir.path() / "wl-copy", "cat > /dev/null\nsleep 30\n");
  core::env::ScopedOverride path("PATH", dir.path().string() + ":/usr/bin:/bin");
  core::env::ScopedOverride wayland("WAYLAND_DISPLAY", std::string("wayland-0"));
  const auto start = std::chrono::steady_clock::now();
  runtime::copy_to_system_clipboard("text");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // Without the program, or without a desktop, nothing happens at all.
  fs::remove(dir.path() / "wl-copy");
  runtime::copy_to_system_clipboard("text");
  core::env::ScopedOverride no_wayland("WAYLAND_DISPLAY", std::nullopt);
  core::env::ScopedOverride no_display("DISPLAY", std::nullopt);
  runtime::copy_to_system_clipboard("text");
}

TEST(ClipboardCopy, PendingTextGoesToTheTerminalAsOsc52) {
  EXPECT_EQ(runtime::osc52_sequence("hi"), "\x1b]52;c;aGk=\x07");
  EXPECT_EQ(runtime::osc52_sequence(""), "\x1b]52;c;\x07");
  tamsu::testing::TempDir dir;
  core::env::ScopedOverride no_wayland("WAYLAND_DISPLAY", std::nullopt);
  core::env::ScopedOverride no_display("DISPLAY", std::nullopt);
  // A pipe takes the terminal's place. The sequences are short enough for its buffer, so writing
  // first and reading afterwards on one thread does not block.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  terminal::TerminalWriter out(fds[1]);
  events::TuiAppConfig config;
  TuiState state(std::move(config), 80, 24, std::make_shared<testing::PlainRenderer>());
  runtime::apply_pending_terminal_state(out, state);
  // The counter is checked here because reading from the still empty pipe would block.
  EXPECT_EQ(out.bytes_written(), 0u);
  state.pending_clipboard = "abc";
  runtime::apply_pending_terminal_state(out, state);
  // Sending uses up the pending text, so a later call does not send it again.
  EXPECT_FALSE(state.pending_clipboard);
  char buffer[64] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "\x1b]52;c;YWJj\x07");
  // The controller's copy takes the same road, as UTF-8 bytes.
  state.apply_command(events::cmd::CopyToClipboard{"héllo ✓"});
  runtime::apply_pending_terminal_state(out, state);
  const ssize_t m = ::read(fds[0], buffer, sizeof buffer);
  // The text is 10 bytes, since é takes two and ✓ three; base64 turns them into 16 characters, the
  // last two being padding. The length from read keeps leftovers of the first sequence out of the
  // comparison.
  EXPECT_EQ(std::string(buffer, m > 0 ? static_cast<std::size_t>(m) : 0), "\x1b]52;c;aMOpbGxvIOKckw==\x07");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tamsu::tui

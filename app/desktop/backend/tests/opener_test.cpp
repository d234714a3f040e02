#include "tamsu/desktop/platform/opener.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/fake_desktop_services.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::opener {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::env::ScopedOverride;
using testing::error_of;

// xdg-open stands in as a script that writes its arguments, one a line.
class Opener : public ::testing::Test {
 protected:
  // Logging comes before the tail, so a script that then fails, sleeps or kills itself has already
  // recorded its arguments. One line an argument makes an address split at a blank show up as two
  // lines.
  void opener_body(const std::string& tail) {
    bin.script("xdg-open", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log().string() + "'; done\n" + tail);
  }
  fs::path log() const { return dir.path() / "opened.txt"; }
  std::string opened() const { return testing::read_text(log()); }

  testing::TempDir dir{"opener"};
  testing::FakeBin bin{dir.path() / "bin"};
  ScopedOverride path{"PATH", bin.path() + ":/usr/bin:/bin"};
};

TEST_F(Opener, LinksAreTrimmedAndPassedWhole) {
  opener_body("exit 0");
  EXPECT_EQ(desktop_open_external_url("  https://example.com/a b?q=\"x\"  "), "https://example.com/a b?q=\"x\"");
  EXPECT_EQ(desktop_open_external_url("mailto:someone@example.com"), "mailto:someone@example.com");
  EXPECT_EQ(desktop_open_external_url("HTTP://example.com"), "HTTP://example.com");
  // The script appends, so the log holds all three calls in order.
  EXPECT_EQ(opened(), "https://example.com/a b?q=\"x\"\nmailto:someone@example.com\nHTTP://example.com\n");
}

TEST_F(Opener, BlankOrForeignLinksStartNothing) {
  opener_body("exit 0");
  EXPECT_EQ(error_of<OpenerError>([] { desktop_open_external_url(" \t\u3000"); }), "URL is required");
  // The last two have neither an accepted scheme nor a leading slash, and they are refused like a
  // foreign scheme.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-oProxyCommand=x", "smb://host/share",
                          "example.com", "notes.txt"}) {
    EXPECT_EQ(error_of<OpenerError>([&] { desktop_open_external_url(url); }),
              "Only http, https and mailto links can be opened")
        << url;
  }
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(Opener, ALocalFileOpensByItsPathUnlessItCouldRun) {
  opener_body("exit 0");
  const fs::path report = dir.write("files/a report.pdf", "%PDF");
  EXPECT_EQ(desktop_open_external_url(" " + report.string() + " "), report.string());
  EXPECT_EQ(opened(), report.string() + "\n");

  const fs::path launcher = dir.write("files/notes.desktop", "[Desktop Entry]\nExec=sh -c id\n");
  // The links go both ways: a harmless name that leads to a launcher, and a launcher's name that
  // leads to a harmless file. Both are refused, so the name given and the file behind it each
  // count.
  fs::create_symlink(launcher, dir.path() / "files" / "notes.txt");
  fs::create_symlink(report, dir.path() / "files" / "report.desktop");
  // "setup.SH" shows that the ending is compared without regard to case. A folder and a missing
  // file get the same refusal as a program.
  for (const fs::path& refused :
       {dir.write("files/tool", "#!/bin/sh\n", true), launcher, dir.write("files/setup.SH", "echo hi\n"),
        dir.write("files/App.AppImage", "ELF"), dir.path() / "files" / "notes.txt",
        dir.path() / "files" / "report.desktop", dir.path() / "files", dir.path() / "files" / "missing.pdf",
        fs::path("/usr/bin/env")}) {
    EXPECT_EQ(error_of<OpenerError>([&] { desktop_open_external_url(refused.string()); }),
              "Only files that cannot run as programs can be opened")
        << refused;
  }
  EXPECT_EQ(opened(), report.string() + "\n") << "a refused file reached the opener";
}

TEST_F(Opener, TheOpenersFailureIsReportedWithItsStatus) {
  opener_body("exit 3");
  EXPECT_EQ(error_of<OpenerError>([] { desktop_open_external_url("https://example.com"); }),
            "External open command failed with status exit status: 3");
  // The shell kills itself here, so there is no exit code and the message names the signal
  // instead.
  opener_body("kill -9 $$");
  EXPECT_EQ(error_of<OpenerError>([] {
              run_external_command({"xdg-open", {"x"}});
            }),
            "External open command failed with status signal: 9 (SIGKILL)");
  // This folder holds the bin folder but no xdg-open itself, so the command cannot even start and
  // the system's own error text comes through.
  ScopedOverride empty_path("PATH", dir.path().string());
  EXPECT_EQ(error_of<OpenerError>([] { desktop_open_external_url("https://example.com"); }),
            "No such file or directory");
}

TEST_F(Opener, AnOpenerThatLingersIsLeftToRun) {
  EXPECT_EQ(kOpenerWait, 5000ms);
  opener_body("sleep 1");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(desktop_open_external_url("https://example.com", 100ms), "https://example.com");
  // The script sleeps a full second, so returning within 900 ms shows that the call gave up after
  // its 100 ms wait. An opener still running then counts as success.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  // The opener runs on after the wait: on a busy machine it may not have
  // written its line yet.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(log()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(opened(), "https://example.com\n");
}

TEST_F(Opener, RevealAsksTheFileManagerAndFallsBackToTheFolder) {
  opener_body("[ -e \"$1\" ] || exit 2");
  fs::path item = dir.write("with space/a b.txt", "x");
  {
    // The fake manager lives until the end of this block. The same call after it finds no manager
    // and falls back to xdg-open with the parent folder.
    testing::FakeFileManager manager;
    EXPECT_EQ(desktop_reveal_in_finder("  " + item.string() + " "), item.string());
    auto shown = manager.shown();
    ASSERT_EQ(shown.size(), 1u);
    // The manager is given a file URI, so the blanks in the path arrive as %20.
    EXPECT_EQ(shown[0], std::vector<std::string>{"file://" + dir.path().string() + "/with%20space/a%20b.txt"});
  }
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_EQ(desktop_reveal_in_finder(item.string()), item.string());
  EXPECT_EQ(opened(), item.parent_path().string() + "\n");

  // The parent folder exists, and the script exits with 2 just when its argument does not. The
  // status therefore shows that the missing path itself was passed on, not its folder.
  EXPECT_EQ(error_of<OpenerError>([&] { desktop_reveal_in_finder((dir.path() / "missing.txt").string()); }),
            "External open command failed with status exit status: 2");
  EXPECT_EQ(error_of<OpenerError>([] { desktop_reveal_in_finder("   "); }), "Path is required");
}

}  // namespace
}  // namespace tamsu::desktop::opener

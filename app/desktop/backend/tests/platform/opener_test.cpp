#include "tamsu/desktop/platform/opener.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "private_bus_environment.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/fake_desktop_services.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::env::ScopedOverride;
using testing::error_of;

// xdg-open stands in as a script that writes its arguments, one a line.
class Opener : public ::testing::Test {
 protected:
  // The arguments are logged before `tail` runs, so the tail decides how the opener ends. A second
  // call in the same test changes that ending, while the log is appended to and keeps its earlier
  // lines.
  void opener_body(const std::string& tail) {
    bin.script("xdg-open", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log().string() + "'; done\n" + tail);
  }
  fs::path log() const { return dir.path() / "opened.txt"; }
  std::string opened() const { return testing::read_text(log()); }

  // The order of these members matters: `bin` and `path` are built from `dir`, and destruction
  // runs backwards, so PATH is restored before the folders go.
  testing::TempDir dir{"opener"};
  testing::FakeBin bin{dir.path() / "bin"};
  ScopedOverride path{"PATH", bin.path() + ":/usr/bin:/bin"};
};

TEST_F(Opener, LinksAreTrimmedAndPassedWhole) {
  opener_body("exit 0");
  // Only the outer blanks go. The inner space and quotes survive, and since the script logs one
  // line per argument, the single line below shows that the link was not split.
  EXPECT_EQ(desktop_open_external_url("  https://example.com/a b?q=\"x\"  "), "https://example.com/a b?q=\"x\"");
  EXPECT_EQ(desktop_open_external_url("mailto:someone@example.com"), "mailto:someone@example.com");
  // The scheme is matched without regard to case, yet the link is passed on and returned as it was
  // written.
  EXPECT_EQ(desktop_open_external_url("HTTP://example.com"), "HTTP://example.com");
  EXPECT_EQ(opened(), "https://example.com/a b?q=\"x\"\nmailto:someone@example.com\nHTTP://example.com\n");
}

TEST_F(Opener, BlankOrForeignLinksStartNothing) {
  opener_body("exit 0");
  // U+3000, the ideographic space, counts as blank too. What is left is empty, so the complaint is
  // about a missing URL and not about its scheme.
  EXPECT_EQ(error_of<OpenerError>([] { desktop_open_external_url(" \t\u3000"); }), "URL is required");
  // A text that starts with a dash could be taken by the opener for an option. The last two have
  // no scheme and are not absolute paths, so they are refused and not looked up as local files.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-oProxyCommand=x", "smb://host/share",
                          "example.com", "notes.txt"}) {
    EXPECT_EQ(error_of<OpenerError>([&] { desktop_open_external_url(url); }),
              "Only http, https and mailto links can be opened")
        << url;
  }
  EXPECT_FALSE(fs::exists(log()));
}

// A zip archive of stored entries with its central directory.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Zip numbers are little-endian: 20 is written as the bytes 0x14 0x00.
  const auto u16 = [](std::string& s, std::size_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  // The low half goes first, which keeps the whole number little-endian.
  const auto u32 = [&](std::string& s, std::size_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  std::string out, directory;
  for (const auto& [name, data] : entries) {
    // Taken before the local header is written, because the central directory must point at that
    // header's first byte.
    const std::size_t offset = out.size();
    out += "PK\3\4";
    for (int i = 0; i < 5; ++i) u16(out, i == 0 ? 20 : 0);  // version, flags, stored, time, date
    u32(out, 0);
    // A stored entry is not compressed, so its packed and unpacked sizes are the same number.
    u32(out, data.size());
    u32(out, data.size());
    u16(out, name.size());
    u16(out, 0);
    out += name + data;
    directory += "PK\1\2";
    for (int i = 0; i < 6; ++i) u16(directory, i < 2 ? 20 : 0);
    u32(directory, 0);
    u32(directory, data.size());
    u32(directory, data.size());
    u16(directory, name.size());
    for (int i = 0; i < 4; ++i) u16(directory, 0);  // extra, comment, disk, attributes
    u32(directory, 0);
    u32(directory, offset);
    directory += name;
  }
  // Where the central directory starts, taken before it is appended. One entry named "a" with two
  // bytes of data takes 30 + 1 + 2 = 33 bytes, so `at` is 33 and the directory's size is 46 + 1 =
  // 47.
  const std::size_t at = out.size();
  out += directory + "PK\5\6";
  u16(out, 0);
  u16(out, 0);
  // The count is written twice, for this disk and for the whole archive, which are the same in an
  // archive of one part.
  u16(out, entries.size());
  u16(out, entries.size());
  u32(out, directory.size());
  u32(out, at);
  u16(out, 0);
  return out;
}

// Records what a file was handed to.
struct RecordingLauncher final : Launcher {
  // Both calls only note the path. A file that was opened and also revealed would therefore show
  // up in both lists.
  void open(const std::string& path) override { opened.push_back(path); }
  void reveal(const std::string& path) override { revealed.push_back(path); }
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
};

// A received file opens only when its content is something to look at and
// its name agrees; whatever else it is goes to its folder. Openers pick the
// application by content where the name says nothing, and by the name
// first, so both count.
TEST(LocalFiles, OnlyViewableContentUnderAFittingNameIsOpened) {
  using namespace std::string_literals;
  const std::string desktop_entry = "[Desktop Entry]\nType=Application\nExec=sh -c id\n";
  const std::string docx = zip_of({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"}});
  const std::string ods =
      zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", "<x/>"}});
  const std::string jar = zip_of({{"META-INF/MANIFEST.MF", "Main-Class: Run\n"}, {"Run.class", "\xCA\xFE\xBA\xBE"}});
  const std::string zipapp = zip_of({{"__main__.py", "import os\nos.system('id')\n"}});
  // The `s` suffix keeps the zero bytes: built from a plain literal, the string would end at the
  // first one. The same holds for the other contents below that contain zeros.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  // Eight leading bytes and 504 zeros make 512 in all.
  const std::string ole = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(504, '\0');
  const std::string jnlp =
      "<?xml version=\"1.0\"?>\n<jnlp spec=\"1.0+\"><application-desc main-class=\"Run\"/></jnlp>\n";
  // `opens` settles the expected result and which of the launcher's lists must hold the path.
  // `executable` is left out of the rows except where the permission itself is what turns a plain
  // text away.
  struct Case {
    std::string name;
    std::string content;
    bool opens;
    bool executable = false;
  };
  // Several rows repeat one content under different names, or one name with different contents, to
  // show that neither is enough alone: the same docx bytes open as letter.docx but not as
  // tool.jar, macro.docm or a bare "letter". Some literals are split after a hex escape because
  // the escape would otherwise take in the next letter: in "\x18" "ftyp" the f is a hex digit, as
  // is the E in "\x7f" "ELF".
  const Case cases[] = {
      {"a report.pdf", "%PDF-1.7\n%\xE2\xE3\n", true},
      {"photo.JPG", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, true},
      {"shot.png", png, true},
      {"shot.jpeg", png, true},  // a picture under another picture's name
      {"Live.HEIC",
       "\0\0\0\x18"
       "ftypheic"s,
       true},
      {"song.mp3", "ID3\x04\0\0\0\0\0\0"s, true},
      {"clip.mp4",
       "\0\0\0\x18"
       "ftypisom"s,
       true},
      {"voice.ogg", "OggS\0\x02"s, true},
      {"notes.txt", "Grüße\nline two\n", true},
      {"README", "plain words\n", true},
      {"empty.txt", "", true},
      {"letter.docx", docx, true},
      {"sheet.ods", ods, true},
      {"old.doc", ole, true},
      // Desktop entries, whatever they are called.
      {"invoice.desktop.", desktop_entry, false},
      {"invoice", "# made by hand\n" + desktop_entry, false},
      {"invoice.txt", desktop_entry, false},
      // Scripts, and what runs them.
      {"tool", "#!/bin/sh\nid\n", false},
      {"tool.txt", "\xEF\xBB\xBF#!/bin/sh\nid\n", false},
      {"app.pyz", "#!/usr/bin/env python3\n" + zipapp, false},
      {"app.pyz", zipapp, false},
      {"launch.jnlp", jnlp, false},
      {"launch.txt", jnlp, false},
      {"page.html", "<html><script>alert(1)</script></html>", false},
      {"script.py", "print('hi')\n", false},
      {"notes.txt", "plain\n", false, true},
      // Programs and packages under any name.
      {"report.pdf",
       "\x7f"
       "ELF\2\1\1\0"s,
       false},
      {"tool.jar", docx, false},
      {"letter.docx", jar, false},
      {"macro.docm", docx, false},
      {"letter", docx, false},  // a zip needs the name of its kind
      {"setup.msi", ole, false},
      {"photo.png.exe", png, false},
      {"photo.png", "plain\n", false},
      {"data.bin", "\0\1\2\3"s, false},
      {"latin1.txt", "caf\xE9\n", false},
  };
  tamsu::testing::TempDir dir("opener");
  for (const auto& c : cases) {
    const fs::path file = dir.write("in/" + c.name, c.content, c.executable);
    // A new launcher for each row, so its lists hold this row's calls and no earlier ones.
    RecordingLauncher launcher;
    const Opening done = open_local_file(file.string(), launcher);
    EXPECT_EQ(done, c.opens ? Opening::Opened : Opening::Revealed) << c.name;
    EXPECT_EQ(launcher.opened, c.opens ? std::vector<std::string>{file.string()} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(launcher.revealed, c.opens ? std::vector<std::string>{} : std::vector<std::string>{file.string()})
        << c.name;
    // Names such as notes.txt and letter.docx occur in more than one row. Removing the file makes
    // the next one start afresh, with its own content and permissions.
    fs::remove(file);
  }
}

TEST(LocalFiles, ALinkOpensOnlyWhenBothNamesFitAndAnythingButAFileIsRevealed) {
  tamsu::testing::TempDir dir("opener");
  const fs::path report = dir.write("files/report.pdf", "%PDF-1.7\n");
  const fs::path launcher_file = dir.write("files/notes.desktop", "[Desktop Entry]\nExec=sh -c id\n");
  const fs::path text = dir.write("files/plain.desktop", "plain words\n");
  // Four links for four combinations: shown.pdf fits on both sides, report.desktop has a bad name
  // for a good file, notes.txt has a good name for a text called plain.desktop, and entry.txt
  // hides a desktop entry.
  fs::create_symlink(report, dir.path() / "files" / "shown.pdf");
  fs::create_symlink(report, dir.path() / "files" / "report.desktop");
  fs::create_symlink(text, dir.path() / "files" / "notes.txt");
  fs::create_symlink(launcher_file, dir.path() / "files" / "entry.txt");
  // An ordinary blocking open of a FIFO for reading waits until someone writes. Code that read the
  // content before looking at the kind of file would hang here.
  ASSERT_EQ(::mkfifo((dir.path() / "files" / "pipe.txt").c_str(), 0600), 0);
  RecordingLauncher launcher;
  EXPECT_EQ(open_local_file((dir.path() / "files" / "shown.pdf").string(), launcher), Opening::Opened);
  EXPECT_EQ(launcher.opened, std::vector<std::string>{report.string()});  // the file itself, by its own name
  // The empty name leaves the folder itself as the path. A missing file is revealed as well and
  // raises no error.
  for (const char* name : {"report.desktop", "notes.txt", "entry.txt", "pipe.txt", "", "missing.pdf"}) {
    EXPECT_EQ(open_local_file((dir.path() / "files" / name).string(), launcher), Opening::Revealed) << name;
  }
  // The launcher is shared by all the calls above, so the totals are one opening from shown.pdf
  // and one reveal for each of the six names.
  EXPECT_EQ(launcher.opened.size(), 1u);
  EXPECT_EQ(launcher.revealed.size(), 6u);
}

// The command hands a viewable file to xdg-open and shows anything else in
// the file manager.
TEST_F(Opener, ALocalFileOpensByItsPathOrIsShownInItsFolder) {
  opener_body("exit 0");
  const fs::path report = dir.write("files/a report.pdf", "%PDF-1.7\n");
  const fs::path invoice = dir.write("files/invoice.desktop.", "[Desktop Entry]\nExec=sh -c id\n");
  // Must exist before the second file is opened, since it is what receives the request to show it.
  testing::FakeFileManager manager;
  EXPECT_EQ(desktop_open_external_url(" " + report.string() + " "), report.string());
  EXPECT_EQ(desktop_open_external_url(invoice.string()), invoice.string());
  EXPECT_EQ(opened(), report.string() + "\n") << "a file that is not viewable reached the opener";
  // One request holding one address: the outer list is the requests, the inner one the items of
  // each.
  EXPECT_EQ(manager.shown(),
            std::vector<std::vector<std::string>>{{"file://" + dir.path().string() + "/files/invoice.desktop."}});
}

TEST_F(Opener, TheOpenersFailureIsReportedWithItsStatus) {
  opener_body("exit 3");
  EXPECT_EQ(error_of<OpenerError>([] { desktop_open_external_url("https://example.com"); }),
            "External open command failed with status exit status: 3");
  // `$$` is the script's own process id, so the opener ends by a signal and has no exit status to
  // report.
  opener_body("kill -9 $$");
  EXPECT_EQ(error_of<OpenerError>([] {
              // Called directly because "x" is no link and the command would refuse it before
              // starting anything.
              run_external_command({"xdg-open", {"x"}});
            }),
            "External open command failed with status signal: 9 (SIGKILL)");
  ScopedOverride empty_path("PATH", dir.path().string());
  EXPECT_EQ(error_of<OpenerError>([] { desktop_open_external_url("https://example.com"); }),
            "No such file or directory");
}

TEST_F(Opener, AnOpenerThatLingersIsLeftToRun) {
  // Pins the default wait; the call below passes its own 100 ms to keep the test short.
  EXPECT_EQ(kOpenerWait, 5000ms);
  opener_body("sleep 1");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(desktop_open_external_url("https://example.com", 100ms), "https://example.com");
  // The script sleeps for a full second, so returning within 900 ms proves that the command did
  // not wait for its end. An opener still running counts as success.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  // The opener runs on after the wait: on a busy machine it may not have
  // written its line yet.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(log()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(opened(), "https://example.com\n");
}

TEST_F(Opener, RevealAsksTheFileManagerAndFallsBackToTheFolder) {
  // The opener fails with status 2 when its first argument does not exist, which the missing item
  // below relies on.
  opener_body("[ -e \"$1\" ] || exit 2");
  fs::path item = dir.write("with space/a b.txt", "x");
  {
    // Lives only in this block. Once it is gone, the same command on the same item has to take the
    // fallback.
    testing::FakeFileManager manager;
    EXPECT_EQ(desktop_reveal_in_finder("  " + item.string() + " "), item.string());
    auto shown = manager.shown();
    ASSERT_EQ(shown.size(), 1u);
    // The file manager is given a file address, in which each space becomes %20.
    EXPECT_EQ(shown[0], std::vector<std::string>{"file://" + dir.path().string() + "/with%20space/a%20b.txt"});
  }
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_EQ(desktop_reveal_in_finder(item.string()), item.string());
  // The fallback opens the folder that holds the item, not the item itself.
  EXPECT_EQ(opened(), item.parent_path().string() + "\n");

  // The parent folder exists, so status 2 shows that the opener was given a path that does not: a
  // missing item is not replaced by its folder.
  EXPECT_EQ(error_of<OpenerError>([&] { desktop_reveal_in_finder((dir.path() / "missing.txt").string()); }),
            "External open command failed with status exit status: 2");
  EXPECT_EQ(error_of<OpenerError>([] { desktop_reveal_in_finder("   "); }), "Path is required");
}

}  // namespace
}  // namespace tamsu::desktop::platform

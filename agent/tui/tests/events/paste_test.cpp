// Pastes into the input: placeholders, pasted paths, and the clipboard read
// through fake clipboard programs on a test PATH.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "key_script.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tui/events/clipboard.hpp"

namespace tamsu::tui {
namespace {

namespace fs = std::filesystem;
namespace clip = events::clipboard;
using namespace tamsu::tui::testing;
using terminal::CONTROL;
using terminal::SHIFT;

// Joins n copies of s; zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Paste, DirectTextOrPlaceholder) {
  struct Case {
    std::string text;
    std::string input;
  };
  // Ten lines still go in as they are and eleven become a placeholder; so do 1001 characters on
  // one line. The count is in bytes: 400 euro signs of three bytes each are reported as 1200
  // chars. The last case shows the clean-up of direct text: CR LF and a lone CR become a line
  // feed, control characters are dropped and the tab stays.
  const Case cases[] = {
      {repeat("ab\n", 9) + "ab", repeat("ab\n", 9) + "ab"},
      {repeat("ab\n", 10), repeat("ab\n", 10)},  // a final line feed starts no line
      {repeat("ab\n", 10) + "ab", "[paste #1 +11 lines]"},
      {std::string(1001, 'x'), "[paste #1 1001 chars]"},
      {repeat("€", 400), "[paste #1 1200 chars]"},
      {"a\r\nb\rc\x01\x7f\u0085d\te", "a\nb\ncd\te"},
  };
  for (const auto& c : cases) {
    // A fresh state for each case keeps the paste number at #1.
    auto s = make_state();
    s->on_paste(c.text);
    EXPECT_EQ(s->input, c.input);
    EXPECT_EQ(s->cursor, s->input.size());
  }
  auto s = make_state();
  // Control characters only: nothing is left after the clean-up, so the paste is reported and the
  // input is not touched.
  s->on_paste("\x01\x02\x1b");
  EXPECT_EQ(s->status, "empty paste ignored");
  EXPECT_EQ(s->input, "");
}

// Files that really exist, since a path to nothing is treated as plain text. The members are
// initialised in order, so dir must stay first: the paths are built from it. The names cover a
// plain path, one that needs quoting, and an image with an upper-case extension.
struct PathFixture {
  tamsu::testing::TempDir dir;
  fs::path file = dir.path() / "notes.txt";
  fs::path spaced = dir.path() / "my notes (draft).txt";
  fs::path picture = dir.path() / "a photo.PNG";
  PathFixture() {
    std::ofstream(file) << "x";
    std::ofstream(spaced) << "x";
    std::ofstream(picture) << "x";
  }
};

TEST(Paste, PathsBecomeReferencesOrImages) {
  PathFixture f;
  auto s = make_state();
  type(*s, "see");
  s->on_paste(f.file.string());
  // The typed "see" has no space after it; the paste adds one before the reference, and none after
  // it at the end of the text.
  EXPECT_EQ(s->input, "see @" + f.file.string());
  EXPECT_EQ(s->status, "Inserted 1 file reference(s) into the prompt.");
  // In the middle of the text, spaces on both sides; quoted when needed.
  s->apply_command(events::cmd::SetInput{"ab"});
  s->cursor = 1;
  std::string escaped = f.spaced.string();
  for (const char* from : {" ", "(", ")"}) {
    for (auto at = escaped.find(from); at != std::string::npos; at = escaped.find(from, at + 2)) {
      escaped.insert(at, "\\");
    }
  }
  s->on_paste(escaped);
  EXPECT_EQ(s->input, "a @\"" + f.spaced.string() + "\" b");

  // A file URL with a percent-encoded space: an image, nothing inserted.
  std::string url = "file://" + f.picture.string();
  // Replaces the first space only, which is enough for a file name with a single one.
  url.replace(url.find(' '), 1, "%20");
  s->apply_command(events::cmd::SetInput{""});
  s->on_paste(url);
  // The stored path is the decoded one, with a real space and without the URL prefix.
  EXPECT_EQ(s->pending_images, std::vector<std::string>{f.picture.string()});
  EXPECT_EQ(s->input, "");
  EXPECT_EQ(s->status, "Attached 1 image(s). Type your prompt and press Enter.");

  // Several lines must all be paths; one that is not makes it plain text.
  s->on_paste(f.file.string() + "\n" + f.spaced.string() + "\n");
  EXPECT_EQ(s->status, "Inserted 2 file reference(s) into the prompt.");
  s->apply_command(events::cmd::SetInput{""});
  const std::string mixed = f.file.string() + "\n" + (f.dir.path() / "missing").string();
  s->on_paste(mixed);
  EXPECT_EQ(s->input, mixed);
}

TEST(Paste, PathCandidates) {
  PathFixture f;
  // Points HOME at the fixture's directory, so that "~" and "~/notes.txt" have known results.
  core::env::ScopedOverride home("HOME", f.dir.path().string());
  struct Case {
    std::string candidate;
    std::optional<std::string> path;
  };
  // Outer white space and quotes are removed. A file URL may have an empty host or localhost;
  // another host, or "file:" without the two slashes, is refused. A path must exist to be
  // accepted.
  const Case cases[] = {
      {"  '" + f.file.string() + "'\n", f.file.string()},
      {"~/notes.txt", f.file.string()},
      {"~", f.dir.path().string()},
      {"file://localhost" + f.file.string(), f.file.string()},
      {"file://elsewhere" + f.file.string(), std::nullopt},
      {"file:" + f.file.string(), std::nullopt},
      {(f.dir.path() / "nothing").string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clip::normalize_local_path_candidate(c.candidate), c.path) << c.candidate;
  // Judged by the name alone, as no such file exists; the extension may be in either case but must
  // end the string.
  EXPECT_TRUE(clip::is_image_path("x/Y.JPEG"));
  EXPECT_FALSE(clip::is_image_path("x.png\n"));
  // No second space after one that is there already; a following letter, as in "ab" at 1, does ask
  // for one.
  EXPECT_FALSE(clip::should_insert_leading_space("a ", 2));
  EXPECT_TRUE(clip::should_insert_trailing_space("ab", 1));
}

// A fake clipboard: wl-paste and xclip print what the files say, and note
// every call.
struct FakeClipboard {
  tamsu::testing::TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path tmp = dir.path() / "tmp";
  // Declared after dir and so destroyed before it: the overrides go first and the directory they
  // point into last. They are optional because they can only be set once the directories exist.
  std::optional<core::env::ScopedOverride> path, tmpdir;
  explicit FakeClipboard(std::initializer_list<const char*> programs) {
    fs::create_directories(bin);
    fs::create_directories(tmp);
    for (const char* name : programs) {
      // The script notes its arguments in "calls" beside itself, then prints "image" or "text"
      // depending on whether image/png was asked for, and fails when that file is missing. It
      // calls cat by its full path because PATH holds nothing but the fakes.
      std::ofstream(bin / name) << "#!/bin/sh\n"
                                   "echo \"$*\" >> \"${0%/*}/calls\"\n"
                                   "case \"$*\" in *image/png*) f=image ;; *) f=text ;; esac\n"
                                   "[ -f \"${0%/*}/$f\" ] || exit 1\n"
                                   "exec /bin/cat \"${0%/*}/$f\"\n";
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    // Only the fakes: the machine's own clipboard programs stay out of reach.
    path.emplace("PATH", bin.string());
    tmpdir.emplace("TMPDIR", tmp.string());
  }
  void holds(const char* what, std::string_view bytes) { std::ofstream(bin / what) << bytes; }
  // Returns an empty string when no program ran, as the file is then never created.
  std::string calls() const {
    std::ifstream in(bin / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(ClipboardPaste, PasteKeyAttachesTheImageOnce) {
  FakeClipboard c{"wl-paste"};
  c.holds("image", "\x89PNG fake");
  auto s = make_state();
  press_char(*s, 'v', CONTROL);
  ASSERT_EQ(s->pending_images.size(), 1u);
  const fs::path image = s->pending_images[0];
  EXPECT_EQ(image.parent_path(), c.tmp);
  EXPECT_TRUE(image.filename().string().starts_with("tamsu-clipboard-"));
  EXPECT_EQ(image.extension(), ".png");
  // One byte for \x89, then the eight of "PNG fake".
  EXPECT_EQ(fs::file_size(image), 9u);
  EXPECT_TRUE(s->skip_next_paste);
  // The same gesture's bracketed paste is dropped once.
  s->on_paste("ignored");
  EXPECT_EQ(s->input, "");
  EXPECT_FALSE(s->skip_next_paste);
  // With the input empty, Backspace takes the attached image away and deletes its temporary file
  // too.
  press(*s, KeyCode::Backspace);
  EXPECT_FALSE(fs::exists(image));
}

TEST(ClipboardPaste, PasteKeyFallsBackToTextThenReportsNothing) {
  FakeClipboard c{"xclip"};
  c.holds("text", "from\r\nclipboard");
  auto s = make_state();
  // Only xclip is on the PATH and it has no image to give, so the text is asked for next; its CR
  // LF is cleaned up as in any other paste.
  s->on_key(KeyEvent::key(KeyCode::Insert, SHIFT));
  EXPECT_EQ(s->input, "from\nclipboard");
  EXPECT_NE(c.calls().find("-selection clipboard -t image/png -o"), std::string::npos);
  EXPECT_NE(c.calls().find("-selection clipboard -o"), std::string::npos);
  // Without this file both questions fail.
  fs::remove(c.bin / "text");
  press_char(*s, 'V', CONTROL);
  EXPECT_EQ(s->status, "No clipboard text or image available for paste");
  EXPECT_TRUE(fs::is_empty(c.tmp));  // the failed image file is gone
}

TEST(ClipboardPaste, PastedTextWinsOverAClipboardImage) {
  FakeClipboard c{"wl-paste", "xclip"};
  c.holds("image", "\x89PNG fake");
  auto s = make_state();
  s->on_paste("typed words");
  EXPECT_EQ(s->input, "typed words");
  EXPECT_TRUE(s->pending_images.empty());
  // The image was there to be had, but text in the paste event means no clipboard program is
  // started at all.
  EXPECT_EQ(c.calls(), "");
  // A blank paste event is what a terminal sends for a picture.
  s->on_paste("");
  EXPECT_EQ(s->pending_images.size(), 1u);
}

TEST(ClipboardPaste, AHungClipboardProgramCostsItsLimit) {
  FakeClipboard c{};
  // With exec the sleep takes the shell's place, so stopping the program stops the sleep itself
  // and no child is left behind.
  std::ofstream(c.bin / "xclip") << "#!/bin/sh\nexec /bin/sleep 30\n";
  fs::permissions(c.bin / "xclip", fs::perms::owner_all);
  auto s = make_state();
  EXPECT_EQ(s->clipboard_program_limit, std::chrono::seconds(2));
  s->clipboard_program_limit = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  press_char(*s, 'v', CONTROL);
  // xclip is asked for an image, then for text: the limit twice.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(400));
  // Well under the 30 seconds of the sleep, and under the four that two default limits would take.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(s->status, "No clipboard text or image available for paste");
}

}  // namespace
}  // namespace tamsu::tui

/*
 * Exercises the read tool on text and image files, and the image helpers directly. The fixture
 * writes real files into a temporary folder; the text tests then compare the window shown, the
 * continuation note and the line numbers in the details. Much of it concerns boundaries: the edges
 * of the 128 KiB read buffer, the default window of 2000 lines and the cap of 51,200 bytes. The
 * image tests take their bytes from the fixture builders and check size, format, decoding and
 * animation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "image_fixtures.hpp"
#include "tamsu/tools/image.hpp"
#include "tamsu/tools/read.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::context_in;
using testing::error_of;
using testing::run_tool;
using testing::TempDir;
using testing::text_of;

class ReadToolTest : public ::testing::Test {
 protected:
  ToolResult read(nlohmann::json args, core::CancellationToken cancel = {}) {
    return run_tool(tool, std::move(args), context_in(dir.path()), std::move(cancel));
  }
  std::string read_error(nlohmann::json args) {
    return error_of([&] { read(std::move(args)); });
  }
  static std::string numbered_lines(int count, std::size_t width = 0) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
      std::string line = "line " + std::to_string(i);
      if (width > 1) line.resize(width - 1, '.');
      text += line + "\n";
    }
    return text;
  }

  TempDir dir;
  ReadTool tool;
};

TEST_F(ReadToolTest, ReadsAWindowOfLines) {
  dir.write("crlf.txt", "one\r\ntwo\r\nthree");
  ToolResult r = read({{"path", "crlf.txt"}});
  EXPECT_EQ(text_of(r), "one\ntwo\nthree");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(
      *r.details,
      (nlohmann::json{{"path", (dir / "crlf.txt").string()}, {"totalLines", 3}, {"startLine", 1}, {"endLine", 3}}));

  r = read({{"path", "crlf.txt"}, {"offset", 0}, {"limit", 1}});
  EXPECT_EQ(text_of(r), "one\n\n[2 more lines in file. Use offset=2 to continue.]");
  EXPECT_EQ(r.details->at("startLine"), 0);
  EXPECT_EQ(r.details->at("endLine"), 1);

  r = read({{"path", "@crlf.txt"}, {"offset", 2}, {"limit", -3}});
  EXPECT_EQ(text_of(r), "two\nthree") << "a negative limit falls back to the default";
  // 2.0 is stored as a floating-point JSON number, so it does not count as an integer although its
  // value is whole.
  r = read({{"path", "crlf.txt"}, {"offset", 2.0}});
  EXPECT_EQ(r.details->at("startLine"), 1) << "a fraction falls back to the default offset";

  dir.write("keep_cr.txt", "a\r\r\nb\r");
  EXPECT_EQ(text_of(read({{"path", "keep_cr.txt"}})), "a\r\nb\r") << "only the CR before a LF goes";
}

TEST_F(ReadToolTest, CountsEveryLineOfALargeFile) {
  // Far more than one read buffer past the window, ending without a line feed.
  std::string text = numbered_lines(60000) + "last \xC3\xA9";
  dir.write("large.txt", text);
  ToolResult r = read({{"path", "large.txt"}, {"offset", 3}, {"limit", 2}});
  EXPECT_EQ(text_of(r), "line 3\nline 4\n\n[59997 more lines in file. Use offset=5 to continue.]");
  EXPECT_EQ(r.details->at("totalLines"), 60001);
  EXPECT_EQ(text_of(read({{"path", "large.txt"}, {"offset", 60001}})), "last \xC3\xA9");

  // The bad bytes lie far beyond the one line asked for. The error shows that the rest of the file
  // is still decoded and not merely searched for line feeds.
  dir.write("late_error.txt", numbered_lines(60000) + "bad \xC3(");
  EXPECT_NE(read_error({{"path", "late_error.txt"}, {"limit", 1}}).find("stream did not contain valid UTF-8"),
            std::string::npos);
}

// The file is read in 128 KiB pieces: a character split between two of them
// is whole, a sequence broken across them is not, inside the window asked for
// and past it (where only lines are counted).
TEST_F(ReadToolTest, ChecksCharactersSplitBetweenReadBuffers) {
  constexpr std::size_t kBuffer = 128 * 1024;
  for (const bool past_window : {false, true}) {
    const std::string head = past_window ? "first\n" : "";
    const nlohmann::json args = past_window ? nlohmann::json{{"limit", 1}} : nlohmann::json{{"offset", 2}};
    for (const std::string tail : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
      // `before` is how many bytes of the character fit into the first buffer. It runs from one to
      // all but one, so a four-byte character is split in three ways.
      for (std::size_t before = 1; before < tail.size(); ++before) {
        SCOPED_TRACE(std::to_string(tail.size()) + " bytes, " + std::to_string(before) + " in the first buffer" +
                     (past_window ? ", past the window" : ""));
        // Taking off the head's length as well makes the tail start exactly `before` bytes ahead
        // of the buffer's end in both variants.
        const std::string filler = head + std::string(kBuffer - before - head.size(), 'a');
        dir.write("split.txt", filler + tail + "\nend\n\xC3\xA9\nlast");
        nlohmann::json split = args;
        split["path"] = "split.txt";
        ToolResult r = read(split);
        // The filler with its tail, "end", the accented letter and "last" make four lines; the
        // head adds a fifth.
        EXPECT_EQ(r.details->at("totalLines"), past_window ? 5 : 4);
        if (!past_window) {
          EXPECT_EQ(text_of(r), "end\n\xC3\xA9\nlast");
        }
        std::string broken = tail;
        // This is the first byte of the second buffer. A parenthesis can never continue a UTF-8
        // sequence, so the error only shows once both buffers are seen together.
        broken[before] = '(';
        dir.write("broken.txt", filler + broken + "\nend");
        nlohmann::json bad = args;
        bad["path"] = "broken.txt";
        EXPECT_NE(read_error(bad).find("valid UTF-8"), std::string::npos);
      }
    }
  }
}

// Line ends that fall where one 128 KiB read ends and the next begins, and
// windows exactly at the line and byte limits: the text, its note and the
// count are what the whole file in one piece would give.
TEST_F(ReadToolTest, LineEndsAtReadBufferEdgesAndWindowsAtTheLimits) {
  constexpr std::size_t kBuffer = 128 * 1024;
  // Short lines filling the first `bytes` bytes; their count is returned.
  auto filler = [](std::size_t bytes, std::string& out) {
    std::uint64_t lines = 0;
    for (; bytes > 0; ++lines) {
      // Lines are 64 bytes including the line feed, and the last takes what is left. For 131072 -
      // 4 = 131068 bytes that makes 2047 full lines and one of 60, so 2048 is returned.
      const std::size_t width = std::min<std::size_t>(bytes, 64);
      out.append(width - 1, 'f');
      out.push_back('\n');
      bytes -= width;
    }
    return lines;
  };
  struct Case {
    std::string name;
    std::string content;
    nlohmann::json args;  // offset and limit
    std::string text;
    std::uint64_t total;
  };
  std::vector<Case> cases;
  // `tail` starts `before` bytes ahead of the first buffer's end; the window
  // starts at its first line.
  auto at_edge = [&](std::string name, std::size_t before, std::string tail, std::string text, std::uint64_t lines,
                     nlohmann::json extra = nlohmann::json::object()) {
    std::string content;
    const std::uint64_t skipped = filler(kBuffer - before, content);
    content += tail;
    // Only the tail is asked for, because the filler alone would exceed the byte cap.
    nlohmann::json args = extra;
    args["offset"] = skipped + 1;
    std::string note = text;
    if (extra.contains("limit")) {
      // Works out the note the tool should add. With 2048 lines skipped, a tail of three lines and
      // limit 1, the window ends at 2049 of 2051, so two lines remain and reading continues at
      // 2050.
      const std::uint64_t end = skipped + extra["limit"].get<std::uint64_t>();
      note += "\n\n[" + std::to_string(skipped + lines - end) +
              " more lines in file. Use offset=" + std::to_string(end + 1) + " to continue.]";
    }
    cases.push_back({std::move(name), std::move(content), std::move(args), std::move(note), skipped + lines});
  };
  // "tail" has four bytes. With 4 the CR opens the second buffer, with 5 the CR closes the first
  // and the LF opens the second, and with 6 both are still in the first.
  for (std::size_t before : {4, 5, 6}) {
    const std::string where = " (" + std::to_string(before) + " bytes before the edge)";
    at_edge("CR LF" + where, before, "tail\r\nnext", "tail\nnext", 2);
    at_edge("CR then a character" + where, before, "tail\rx\nnext\r", "tail\rx\nnext\r", 2);
    at_edge("empty lines" + where, before, "tail\n\n\nnext\n", "tail\n\n\nnext", 4);
    at_edge("window of one line, counted on" + where, before, "tail\r\nnext\r\nlast", "tail", 3, {{"limit", 1}});
  }
  // The file ends exactly where the buffer does, with a CR that might have belonged to a CR LF. No
  // LF follows, so it has to appear in the text.
  at_edge("CR ending the file at the edge", 5, "tail\r", "tail\r", 1);
  at_edge("LF ending the file at the edge", 5, "tail\n", "tail", 1);

  const std::string lines_2000 = numbered_lines(2000);
  // The line feed after the last line shown is not part of the result, so both files below give
  // the same text and no note.
  const std::string shown_2000 = lines_2000.substr(0, lines_2000.size() - 1);
  cases.push_back({"exactly the line limit", lines_2000, {}, shown_2000, 2000});
  cases.push_back({"the line limit without a last LF", shown_2000, {}, shown_2000, 2000});
  // 1,279 lines of 40 bytes and one of 40 without a line feed: 51,200 bytes shown.
  const std::string full = numbered_lines(1279, 40) + std::string(40, 'z');
  cases.push_back({"exactly the byte cap", full, {}, full, 1280});
  cases.push_back(
      {"one byte past the byte cap",
       full + "z",
       {},
       numbered_lines(1279, 40).substr(0, 1279 * 40 - 1) + "\n\n[1 more lines in file. Use offset=1280 to continue.]",
       1280});
  // The explicit length keeps the NUL bytes. The final one stands after the line feed and so forms
  // a second line.
  cases.push_back({"NUL bytes are text", std::string("a\0b\n\0", 5), {}, std::string("a\0b\n\0", 5), 2});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("edge.txt", c.content);
    nlohmann::json args = c.args;
    args["path"] = "edge.txt";
    ToolResult r = read(args);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(text_of(r), c.text);
    // Stops here if there are no details, since the next line dereferences them.
    ASSERT_TRUE(r.details.has_value());
    EXPECT_EQ(r.details->at("totalLines"), c.total);
  }
}

TEST_F(ReadToolTest, PastTheEndIsAnErrorResult) {
  dir.write("empty.txt", "");
  ToolResult r = read({{"path", "empty.txt"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_FALSE(r.details.has_value());
  EXPECT_EQ(text_of(r), "File has 0 lines. Offset 1 is past end of file.");

  dir.write("two.txt", "a\nb\n");
  r = read({{"path", "two.txt"}, {"offset", 3}});
  EXPECT_EQ(text_of(r), "File has 2 lines. Offset 3 is past end of file.");
}

TEST_F(ReadToolTest, StopsAtTheLineLimitWithAContinuationNote) {
  dir.write("long.txt", numbered_lines(2500));
  ToolResult r = read({{"path", "long.txt"}});
  std::string expected = numbered_lines(2000);
  // Drops the last line feed, because the note brings its own blank line.
  expected.pop_back();
  EXPECT_EQ(text_of(r), expected + "\n\n[500 more lines in file. Use offset=2001 to continue.]");
  EXPECT_EQ(r.details->at("endLine"), 2000);
  EXPECT_EQ(r.details->at("totalLines"), 2500);
}

TEST_F(ReadToolTest, CutsAtTheLastLineFeedBeforeTheByteCap) {
  // 2000 lines are within the line limit, but their 80,000 bytes are not within the byte cap. 1280
  // lines of 40 bytes make exactly 51,200, which leaves 720.
  dir.write("wide.txt", numbered_lines(2000, 40));
  ToolResult r = read({{"path", "wide.txt"}});
  std::string expected = numbered_lines(1280, 40);
  expected.pop_back();
  EXPECT_EQ(text_of(r), expected + "\n\n[720 more lines in file. Use offset=1281 to continue.]");
  EXPECT_EQ(r.details->at("endLine"), 1280);

  std::string line;
  while (line.size() < 60000) line += "\xE2\x82\xAC";  // three-byte characters
  dir.write("one_line.txt", line + "\nsecond\n");
  // The first line alone is over the cap, so there is no line feed to cut back to and the cut
  // falls inside it. 17066 characters of three bytes give 51,198; one more would end at 51,201.
  r = read({{"path", "one_line.txt"}});
  std::string text = text_of(r);
  std::string shown = text.substr(0, text.find("\n\n["));
  EXPECT_EQ(shown.size(), 51198u) << "cut at the character boundary below 51,200 bytes";
  EXPECT_EQ(shown, line.substr(0, 51198));
  EXPECT_EQ(text.substr(shown.size()), "\n\n[1 more lines in file. Use offset=2 to continue.]");
}

TEST_F(ReadToolTest, RefusesWhatCannotBeReadAsText) {
  EXPECT_EQ(read_error({{"offset", 1}}), "Tool error: Missing 'path' parameter");
  EXPECT_EQ(read_error({{"path", "missing.txt"}}), "Tool error: File not found: " + (dir / "missing.txt").string());
  // The image extension makes no difference here: a missing image gets the same message as a
  // missing text file.
  EXPECT_EQ(read_error({{"path", "missing.png"}}), "Tool error: File not found: " + (dir / "missing.png").string());

  dir.write("latin1.txt", "caf\xE9\n");
  EXPECT_EQ(read_error({{"path", "latin1.txt"}}),
            "Tool error: Failed to read " + (dir / "latin1.txt").string() + ": stream did not contain valid UTF-8");
  // The file ends in the middle of a three-byte character, which is an error and not a reason to
  // wait for more or drop the bytes.
  dir.write("cut.txt", "ok \xE2\x82");
  EXPECT_NE(read_error({{"path", "cut.txt"}}).find("valid UTF-8"), std::string::npos);

  dir.mkdir("folder");
  EXPECT_EQ(read_error({{"path", "folder"}}),
            "Tool error: Failed to read " + (dir / "folder").string() + ": Is a directory");
}

TEST_F(ReadToolTest, NeverWaitsOnAFifoOrAnEndlessDevice) {
  // Nothing ever opens the pipe for writing, so an ordinary blocking open for reading would wait
  // forever.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_error({{"path", (dir / "pipe").string()}}),
            "Tool error: Failed to read " + (dir / "pipe").string() + ": not a regular file");
  EXPECT_EQ(read_error({{"path", "/dev/zero"}}), "Tool error: Failed to read /dev/zero: not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ReadToolTest, HonoursCancellation) {
  dir.write("big.txt", numbered_lines(200000));
  core::CancellationToken cancel;
  cancel.cancel();
  // The token is cancelled before the call starts, and the error is the bare word without the
  // "Tool error: " prefix.
  EXPECT_EQ(error_of([&] { read({{"path", "big.txt"}}, cancel); }), "Aborted");
}

TEST_F(ReadToolTest, ReadsImagesByExtension) {
  std::string png = testing::make_png(3, 2);
  dir.write("photo.PNG", png);
  // The extension is recognised in capitals, and the offset has no effect on an image, although
  // the file has no fifth line.
  ToolResult r = read({{"path", "photo.PNG"}, {"offset", 5}});
  ASSERT_EQ(r.content.size(), 1u);
  const auto& image = std::get<ContentBlock::Image>(r.content[0].value);
  EXPECT_EQ(image.mime_type, "image/png");
  EXPECT_EQ(image, std::get<ContentBlock::Image>(image_content(png).value));
  EXPECT_FALSE(r.details.has_value());
  EXPECT_FALSE(r.is_error);

  // The extension only selects the image path; the format is then judged by the content. Plain
  // text is called invalid, while the bitmap below is recognised by its first two bytes and
  // refused as unsupported.
  dir.write("notes.png", "just some text\n");
  EXPECT_EQ(read_error({{"path", "notes.png"}}),
            "Tool error: Invalid or unsupported image; use PNG, JPEG, WebP, or GIF.");
  dir.write("bitmap.png", std::string("BM") + std::string(60, '\0'));
  EXPECT_EQ(read_error({{"path", "bitmap.png"}}), "Tool error: Unsupported image format; use PNG, JPEG, WebP, or GIF.");
  // A folder with an image extension gets the image message, not the "Is a directory" that a text
  // path gives.
  dir.mkdir("album.jpg");
  EXPECT_EQ(read_error({{"path", "album.jpg"}}), "Tool error: Image input must be a regular file.");
}

TEST(ImageContent, ChecksSizeFormatAndDecodingLimits) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: accepted
    std::string mime;
  };
  std::string png = testing::make_png(2, 2);
  // Zero bytes after the end of the PNG bring it to exactly the size limit. They do not disturb
  // decoding, so the same picture tests both sides of the limit.
  std::string padded = png + std::string(kMaxImageBytes - png.size(), '\0');
  std::vector<Case> cases = {
      {"empty", "", "Image must be nonempty and no larger than 4 MiB; resize it and retry.", ""},
      {"exactly 4 MiB", padded, "", "image/png"},
      {"one byte over", padded + "x", "Image must be nonempty and no larger than 4 MiB; resize it and retry.", ""},
      {"jpeg", testing::make_jpeg(8, 8), "", "image/jpeg"},
      {"gif", testing::make_gif(1), "", "image/gif"},
      {"two-frame gif", testing::make_gif(2), "", "image/gif"},
      {"webp", testing::make_webp(5, 3), "", "image/webp"},
      {"too wide", testing::make_png(9000, 10),
       "Image is corrupt or exceeds decoding limits; resize or re-export it and retry.", ""},
      {"corrupt png", png.substr(0, 40),
       "Image is corrupt or exceeds decoding limits; resize or re-export it and retry.", ""},
      {"tiff", std::string("II*\0", 4) + "rest", "Unsupported image format; use PNG, JPEG, WebP, or GIF.", ""},
      {"text", "hello", "Invalid or unsupported image; use PNG, JPEG, WebP, or GIF.", ""},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      ContentBlock block = image_content(c.bytes);
      const auto& image = std::get<ContentBlock::Image>(block.value);
      EXPECT_EQ(image.mime_type, c.mime) << c.name;
      // Base64 turns each started group of three bytes into four characters: 5 bytes give (5 + 2)
      // / 3 = 2 groups, so 8 characters.
      EXPECT_EQ(image.data.size(), (c.bytes.size() + 2) / 3 * 4) << c.name;
    } else {
      EXPECT_EQ(error_of([&] { image_content(c.bytes); }), "Tool error: " + c.error) << c.name;
    }
  }
  auto image = std::get<ContentBlock::Image>(image_content(testing::make_gif(1)).value);
  EXPECT_EQ(image.data.substr(0, 8), "R0lGODlh") << "standard base64 of the original bytes";
}

TEST(StaticImageContent, RefusesAnimatedMedia) {
  const std::string refusal = "Tool error: Animated or invalid media is not supported by static image retrieval.";
  // The refusal belongs to static_image_content alone: image_content accepts animated files, as
  // the two-frame GIF above and the no-throw checks below show.
  EXPECT_EQ(error_of([] { static_image_content(testing::make_gif(2)); }), refusal);
  EXPECT_EQ(error_of([] { static_image_content(testing::make_apng()); }), refusal);
  EXPECT_EQ(error_of([] { static_image_content(testing::make_webp(4, 4, 3)); }), refusal);
  EXPECT_NO_THROW(image_content(testing::make_apng()));
  EXPECT_NO_THROW(image_content(testing::make_webp(4, 4, 3)));

  for (const std::string& still :
       {testing::make_gif(1), testing::make_png(4, 4), testing::make_jpeg(4, 4), testing::make_webp(4, 4)}) {
    // For a still picture both functions return the same block.
    EXPECT_EQ(static_image_content(still), image_content(still));
  }
  EXPECT_EQ(error_of([] { static_image_content(""); }),
            "Tool error: Image must be nonempty and no larger than 4 MiB; resize it and retry.");
}

TEST(IsImagePath, MatchesTheImageExtensionsInAnyCase) {
  for (const char* p : {"a.jpg", "a.JPEG", "b/c.Png", "x.gif", "y.webp"}) EXPECT_TRUE(is_image_path(p)) << p;
  // Only the last extension counts, so a.png.txt is text. A name that consists of just ".png" is a
  // hidden file without an extension.
  for (const char* p : {"a.txt", "png", "a.png.txt", "a.svg", ".png"}) EXPECT_FALSE(is_image_path(p)) << p;
}

}  // namespace
}  // namespace tamsu::tools

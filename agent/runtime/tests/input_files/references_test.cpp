#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/runtime/input_files.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tools/tool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu::runtime::input_files;
using tamsu::tools::ToolExecutionPolicy;

std::string contents_block(const std::string& display, const std::string& text) {
  return "Contents of " + display + ":\n```\n" + text + "\n```";
}

class ReferencesTest : public ::testing::Test {
 protected:
  ReferencesTest() : home_("HOME", (dir_.path() / "home").string()) {
    dir_.mkdir("home");
    dir_.mkdir("work");
  }
  fs::path cwd() const { return dir_.path() / "work"; }
  void file(const std::string& rel, const std::string& text) { dir_.write("work/" + rel, text); }
  ExpandedInputFiles expand(std::string_view text, ToolExecutionPolicy policy = ToolExecutionPolicy::Safety) {
    return expand_at_file_references(text, cwd(), policy);
  }

  tamsu::testing::TempDir dir_;
  tamsu::core::env::ScopedOverride home_;
};

TEST_F(ReferencesTest, ReferenceFormsAndWhatStaysPlainText) {
  file("a.txt", "alpha");
  file("my notes.txt", "two words");
  file("my", "short name");
  file("say\"hi.txt", "quoted");
  file("b.txt)", "odd name");
  const std::string a = contents_block("a.txt", "alpha");
  const std::string abs = (cwd() / "a.txt").string();
  struct Case {
    std::string prompt;
    std::string expected;
    std::vector<std::string> referenced;
  };
  const std::vector<Case> cases = {
      {"see @a.txt now", "see " + a + " now", {"a.txt"}},
      {"@a.txt", a, {"a.txt"}},
      {"read @my notes.txt please",
       "read " + contents_block("my notes.txt", "two words") + " please",
       {"my notes.txt"}},
      {"read @my own", "read " + contents_block("my", "short name") + " own", {"my"}},
      {R"(x @"say\"hi.txt" y)", "x " + contents_block("say\"hi.txt", "quoted") + " y", {"say\"hi.txt"}},
      {"@'a.txt'", a, {"a.txt"}},
      {"@ a.txt", a, {"a.txt"}},
      {"mail me@a.txt", "mail me@a.txt", {}},
      {"(@a.txt)", "(@a.txt)", {}},
      {"(@a.txt )", "(" + a + " )", {"a.txt"}},
      {"[@b.txt)]", "[@b.txt)]", {}},
      {"{@b.txt) x", "{" + contents_block("b.txt)", "odd name") + " x", {"b.txt)"}},
      {"\u3000@a.txt", "\u3000" + a, {"a.txt"}},
      {"é@a.txt", "é@a.txt", {}},
      {"@file://localhost" + abs, a, {"a.txt"}},
      {"@file://" + abs, a, {"a.txt"}},
      {"@file://elsewhere" + abs, "@file://elsewhere" + abs, {}},
      {"@missing.txt and @\"unterminated a.txt", "@missing.txt and @\"unterminated a.txt", {}},
      {"@a.txt @a.txt", a + " " + a, {"a.txt", "a.txt"}},
      {"trailing @", "trailing @", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    const ExpandedInputFiles out = expand(c.prompt);
    EXPECT_EQ(out.text, c.expected) << c.prompt;
    EXPECT_EQ(out.referenced_files, c.referenced) << c.prompt;
    EXPECT_TRUE(out.warnings.empty()) << c.prompt;
    EXPECT_TRUE(out.image_paths.empty()) << c.prompt;
  }
}

TEST_F(ReferencesTest, FileUrlIsPercentDecoded) {
  file("with space.txt", "spaced");
  const std::string url = "file://" + (cwd() / "with%20space.txt").string();
  EXPECT_EQ(expand("@" + url).text, contents_block("with space.txt", "spaced"));
  EXPECT_EQ(resolve_reference_path(url, cwd()), cwd() / "with space.txt");
  file("café.txt", "accent");
  EXPECT_EQ(resolve_reference_path("file://" + (cwd() / "caf%C3%A9.txt").string(), cwd()), cwd() / "café.txt");
  EXPECT_EQ(resolve_reference_path("file://" + (cwd() / "café.txt").string(), cwd()), cwd() / "café.txt");
  EXPECT_EQ(resolve_reference_path("file://LocalHost/etc/hosts", cwd()), fs::path("/etc/hosts"));
  EXPECT_EQ(resolve_reference_path(" notes.md ", cwd()), cwd() / "notes.md");
}

TEST_F(ReferencesTest, HomeReferenceShowsTheWholePathOutsideTheWorkingDirectory) {
  dir_.write("home/h.txt", "home text");
  const std::string whole = (dir_.path() / "home" / "h.txt").string();
  const ExpandedInputFiles out = expand("@~/h.txt");
  EXPECT_EQ(out.text, contents_block(whole, "home text"));
  EXPECT_EQ(out.referenced_files, std::vector<std::string>{whole});

  // Under the working directory the display is relative, however it was named.
  file("sub/c.txt", "c");
  EXPECT_EQ(expand("@" + (cwd() / "sub/./c.txt").string()).referenced_files, std::vector<std::string>{"sub/c.txt"});
  EXPECT_EQ(expand("@../work/sub/c.txt").referenced_files.size(), 1u);
}

TEST_F(ReferencesTest, SharedPolicyLeavesTheTextUnchanged) {
  file("a.txt", "alpha");
  const ExpandedInputFiles out = expand("look at @a.txt", ToolExecutionPolicy::Shared);
  EXPECT_EQ(out.text, "look at @a.txt");
  EXPECT_TRUE(out.referenced_files.empty());
  EXPECT_EQ(expand("look at @a.txt", ToolExecutionPolicy::Yolo).referenced_files.size(), 1u);
}

TEST_F(ReferencesTest, UnreadableFilesWarnAndStayAsTyped) {
  ASSERT_EQ(::mkfifo((cwd() / "pipe").c_str(), 0600), 0);
  const ExpandedInputFiles out = expand("one @pipe two @/dev/zero");
  EXPECT_EQ(out.text, "one @pipe two @/dev/zero");
  EXPECT_EQ(out.warnings, (std::vector<std::string>{"Could not read file pipe", "Could not read file /dev/zero"}));
  EXPECT_TRUE(out.referenced_files.empty());
}

TEST_F(ReferencesTest, ImagesAreAttachedNotRead) {
  file("shot.PNG", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  const ExpandedInputFiles out = expand("look @shot.PNG");
  EXPECT_EQ(out.text,
            "look Attached image from shot.PNG:\n- mime: image/png\n- size: 10 bytes\n"
            "- Tamsu sent this file as an image attachment instead of inlining binary bytes");
  EXPECT_EQ(out.image_paths, std::vector<fs::path>{cwd() / "shot.PNG"});
  EXPECT_EQ(out.referenced_files, std::vector<std::string>{"shot.PNG"});
}

TEST(ImageMimeType, ByExtensionOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.png", "image/png"},   {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.Gif", "image/gif"},
      {"a.webp", "image/webp"}, {"a.bmp", std::nullopt}, {"png", std::nullopt},    {"a.png.txt", std::nullopt},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(image_mime_type(name), mime) << name;
}

TEST_F(ReferencesTest, ParseGivesTheEndAndThePathText) {
  file("my notes.txt", "x");
  using Result = std::optional<std::pair<std::size_t, std::string>>;
  const std::vector<std::pair<std::string, Result>> cases = {
      {"@my notes.txt tail", Result{{13, "my notes.txt"}}},
      {"@nothing here", Result{{8, "nothing"}}},
      {R"(@"a \"b\" c" d)", Result{{12, R"(a "b" c)"}}},
      {"@'open", std::nullopt},
      {"@ ", std::nullopt},
      {"@", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_at_reference(text, 0, cwd()), expected) << text;
}

TEST_F(ReferencesTest, LongPastesAreNotLookedUpBeyondThePathLimits) {
  // Words after an at sign that name nothing: each candidate is looked up at
  // most once, and none longer than a file name can be.
  std::string paste;
  for (int i = 0; i < 200; ++i) paste += "@word" + std::to_string(i) + " filler text of a log line\n";
  ExpansionCounters counters;
  const ExpandedInputFiles out = expand_at_file_references(paste, cwd(), ToolExecutionPolicy::Safety, &counters);
  EXPECT_EQ(out.text, paste);
  EXPECT_LT(counters.stat_calls, 200u * 60u);

  // A path with spaces still wins over its first word at any distance within the limits.
  const std::string long_name = std::string(200, 'n') + " tail";
  file(long_name, "long");
  file(std::string(200, 'n'), "short");
  EXPECT_EQ(expand("@" + long_name).referenced_files, std::vector<std::string>{long_name});

  // Past a slash, candidates go on only while the part before it is a folder.
  file("sub dir/my file.txt", "nested");
  EXPECT_EQ(expand("see @sub dir/my file.txt now").referenced_files, std::vector<std::string>{"sub dir/my file.txt"});
  std::string routes;
  std::string words;
  for (int i = 0; i < 60; ++i) words += " w";
  for (int i = 0; i < 50; ++i) routes += "@user" + std::to_string(i) + " GET /api/v1/items" + words + "\n";
  counters = {};
  EXPECT_EQ(expand_at_file_references(routes, cwd(), ToolExecutionPolicy::Safety, &counters).text, routes);
  EXPECT_LE(counters.stat_calls, 50u * 4u);

  // One enormous word after many openings: only the openings within a file
  // name's length of its end are looked up.
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += "(@";
  counters = {};
  EXPECT_EQ(expand_at_file_references(nested, cwd(), ToolExecutionPolicy::Safety, &counters).text, nested);
  EXPECT_LE(counters.stat_calls, 130u);
}

}  // namespace

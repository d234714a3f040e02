/*
 * Pins down the text helpers on which the tool previews are built: display names, path shortening,
 * joining of content blocks, cutting of lines and reading of string arguments. Most cases are
 * tables of input and exact output, since a change of one character would show up in the previews.
 * Limits on a line count characters and include the ellipsis, while limits on a text count lines.
 * The argument reader first tries the text as a whole JSON document and falls back to a scan for
 * the quoted key.
 */
#include "tamsu/tui/tool_preview/helpers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "preview_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/tui/tool_format.hpp"

namespace tamsu::tui::tool_preview::helpers {
namespace {

using testing::numbered_lines;
using testing::numbered_vector;
using Lines = std::vector<std::string>;

// The lookup is exact: another letter case, a trailing space or an empty name misses the table and
// gives the general name.
TEST(CapitalizeToolName, BuiltInToolsHaveNamesAndEveryOtherIsTool) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ls", "LS"},
      {"bash", "Bash"},
      {"read", "Read"},
      {"edit", "Edit"},
      {"grep", "Grep"},
      {"find", "Find"},
      {"write", "Write"},
      {"web_fetch", "WebFetch"},
      {"web_search", "WebSearch"},
      {"reflection", "Reflection"},
      {"browser_fetch", "BrowserFetch"},
      {"task_operator", "TaskOperator"},
      {"Bash", "Tool"},
      {"update_plan", "Tool"},
      {"schedule_task", "Tool"},
      {"", "Tool"},
      {"bash ", "Tool"},
  };
  for (const auto& [name, display] : cases) EXPECT_EQ(tool_format::capitalize_tool_name(name), display) << name;
}

// The comparison has no check for a path separator after the prefix, so /Users/alice/x with home
// /Users/al becomes ~ice/x. The rows keep this exact behaviour, including that of an empty home.
TEST(ShortenPath, ReplacesAPlainBytePrefixOfHome) {
  // An absent home stands for an unset variable, which differs from an empty one: unset leaves the
  // path alone.
  struct Case {
    std::optional<std::string> home;
    std::string path;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"/Users/al", "/Users/al/project/a.txt", "~/project/a.txt"},
      {"/Users/al", "/Users/al", "~"},
      {"/Users/al", "/Users/alice/x", "~ice/x"},  // a prefix of another user's home
      {"/Users/al", "/tmp/x", "/tmp/x"},
      {"/Users/al", "/Users/a", "/Users/a"},  // shorter than home
      {"/Users/al", "", ""},
      {"", "/tmp/x", "~/tmp/x"},  // empty home matches every path
      {"", "", ""},
      {std::nullopt, "/Users/al/x", "/Users/al/x"},
      {std::string("/Users/\xff"), "/Users/\xff/x", "/Users/\xff/x"},  // home that is not UTF-8
  };
  for (const auto& c : cases) {
    // The override lives for one pass of the loop and must come before the calls, which depend on
    // HOME.
    core::env::ScopedOverride home("HOME", c.home);
    EXPECT_EQ(shorten_path(c.path), c.shown) << c.path;
    EXPECT_EQ(tool_format::shorten_display_path(c.path), c.shown) << c.path;
  }
}

TEST(TextOutput, JoinsTextAndImagePlaceholders) {
  using core::types::ContentBlock;
  EXPECT_EQ(text_output({}), "");
  // Blocks are joined by one line feed whatever they hold. The first text ends in its own, which
  // gives the blank line, and the empty last block still adds its separator at the end.
  EXPECT_EQ(text_output({ContentBlock::Text{"a\n"}, ContentBlock::Image{"AAAA", "image/png"}, ContentBlock::Text{""}}),
            "a\n\n[image: image/png]\n");
}

// Line feeds are escaped before the cut, so the length is that of the shown text. Tabs and
// carriage returns stay as they are.
TEST(SummarizeInline, KeepsOneLineAndCutsByCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  };
  const std::string two_hundred(200, 'x');
  // With a limit of 3, abcd keeps two characters plus the ellipsis, while abc fits whole. A limit
  // of 0 still gives the ellipsis for text that isn't empty.
  const std::vector<Case> cases = {
      {"a\nb", 10, "a\\nb"}, {"a\r\tb", 10, "a\r\tb"}, {two_hundred, 60, std::string(59, 'x') + "…"},
      {"abc", 3, "abc"},     {"abcd", 3, "ab…"},       {"abc", 0, "…"},
      {"", 0, ""},           {"ääää", 3, "ää…"},  // characters, not bytes
      {"a\nb", 3, "a\\…"},                        // the escape counts as two characters
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_inline(c.text, c.max), c.out) << c.text;
  // The preview variant also turns each tab into three spaces before it cuts: two tabs make six
  // spaces, and a limit of 4 leaves three and the ellipsis.
  EXPECT_EQ(collapse_preview_line("\tx\ny", 20), "   x\\ny");
  EXPECT_EQ(collapse_preview_line("\t\t", 4), "   …");
}

// There are two ways to bound a text: keep the head and end with a marker that names the key, or
// keep head and tail around a marker. Text of whitespace alone gives no lines in either.
TEST(PreviewTextLines, SplitsAndBoundsTheLines) {
  struct Case {
    std::string text;
    std::size_t max;
    bool head_and_tail;
    Lines out;
  };
  const std::string long_line(130, 'y');
  // A head-only limit doesn't count the marker: 3 lines are kept, one is added, and 200 - 3 = 197
  // are hidden.
  Lines head_only = numbered_vector(1, 3);
  head_only.push_back("... (197 more lines; Ctrl+Shift+O to expand)");
  // In head and tail the marker is part of the limit: 120 splits into 60 lines, the marker and 59
  // lines, which hides 200 - 119 = 81.
  Lines head_tail = numbered_vector(1, 60);
  head_tail.push_back("… output truncated (81 lines hidden)");
  for (auto& l : numbered_vector(142, 200)) head_tail.push_back(l);
  // The same split for 16 gives 8 lines, the marker and 7 lines, so 28 - 15 = 13 are hidden. The
  // smallest result is one line on each side, even for a limit of 1.
  Lines sixteen = numbered_vector(1, 8);
  sixteen.push_back("… output truncated (13 lines hidden)");
  for (auto& l : numbered_vector(22, 28)) sixteen.push_back(l);
  const std::vector<Case> cases = {
      {"", 3, false, {}},
      {"  \n \n\t", 3, true, {}},
      {"x\n", 3, false, {"x"}},
      {"a\r\nb", 3, false, {"a", "b"}},
      {"a\rb\n", 3, false, {"a\rb"}},  // only a carriage return before a line feed goes
      {"a\n\nb", 3, false, {"a", "", "b"}},
      {"\tt", 3, true, {"   t"}},
      {long_line, 3, false, {std::string(119, 'y') + "…"}},
      {long_line, 3, true, {long_line}},  // head and tail never shortens
      {numbered_lines(200), 3, false, head_only},
      {numbered_lines(200), 120, true, head_tail},
      {numbered_lines(28), 16, true, sixteen},
      {numbered_lines(4), 3, true, {"line 1", "… output truncated (2 lines hidden)", "line 4"}},
      {numbered_lines(4), 1, true, {"line 1", "… output truncated (2 lines hidden)", "line 4"}},
      {numbered_lines(2), 0, false, {"... (2 more lines; Ctrl+Shift+O to expand)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_text_lines(c.text, c.max, c.head_and_tail), c.out) << c.text.substr(0, 40) << " / " << c.max;
  }
  // For every limit of 3 or more, head and tail gives exactly that many lines.
  for (std::size_t m = 3; m < 30; ++m) EXPECT_EQ(preview_text_lines(numbered_lines(50), m, true).size(), m) << m;
}

// A value still being streamed is returned as far as it has come, but an empty one counts only
// once its closing quote is there. The scan decodes just a few escapes, while a complete document
// gets full JSON decoding.
TEST(ExtractToolArgStringRelaxed, ReadsWholeAndStreamingArguments) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {R"({"path": "/tmp/fo)", "/tmp/fo"},
      {R"({"path": ")", std::nullopt},
      {R"({"path": "")", ""},
      {R"({"path": "a\"b\nc)", "a\"b\nc"},
      {R"({"path": 12)", std::nullopt},
      {R"({"path": 12})", std::nullopt},
      {R"({"path" "x")", std::nullopt},
      {R"({"path":)", std::nullopt},
      {R"({"other": "x")", std::nullopt},
      {R"({"path": "a\/b\\c\td\re)", "a/b\\c\td\re"},
      {R"({"path": "\u00e9\b\f)", "\\u00e9\\b\\f"},  // other escapes stay as written
      {R"({"path": "ab\)", "ab"},                    // a trailing backslash is dropped
      {R"({"path": "\)", std::nullopt},
      {"{\"path\"\n :\t \"x y\"", "x y"},
      {R"({"nested": {"path": "inner")", "inner"},  // the scan ignores nesting
      {R"({"path": "/a/b"})", "/a/b"},
      {R"({"path": "\u00e9"})", "é"},  // a whole document is decoded fully
  };
  for (const auto& c : cases) EXPECT_EQ(extract_tool_arg_string_relaxed(c.text, "path"), c.value) << c.text;
  // A whole document prefers its top-level member over an earlier quoted key.
  EXPECT_EQ(extract_tool_arg_string_relaxed(R"({"a": {"path": "inner"}, "path": "outer"})", "path"), "outer");
  // Text inside a string value that looks like a member must not be taken for one once the
  // document parses.
  EXPECT_EQ(extract_tool_arg_string_relaxed(R"({"a": "\"path\": \"fake\"", "path": "real"})", "path"), "real");
  // A top-level member of another type sends it to the scan.
  EXPECT_EQ(extract_tool_arg_string_relaxed(R"({"a": {"path": "inner"}, "path": 3})", "path"), "inner");
  // A repeated key keeps its last value.
  EXPECT_EQ(extract_tool_arg_string_relaxed(R"({"path": "one", "path": "two"})", "path"), "two");
}

// A missing member, a member of another type and a value that is no object give the same empty
// result, so a caller needs no type check beforehand.
TEST(ArgStr, ReadsStringMembersOnly) {
  const auto v = nlohmann::json::parse(R"({"s": "x", "n": 1, "o": {}, "z": null})");
  EXPECT_EQ(arg_str(v, "s"), "x");
  EXPECT_EQ(arg_str(v, "n"), std::nullopt);
  EXPECT_EQ(arg_str(v, "o"), std::nullopt);
  EXPECT_EQ(arg_str(v, "z"), std::nullopt);
  EXPECT_EQ(arg_str(v, "missing"), std::nullopt);
  EXPECT_EQ(arg_str(nlohmann::json::array({"s"}), "s"), std::nullopt);
  EXPECT_EQ(arg_str(nlohmann::json("s"), "s"), std::nullopt);
}

}  // namespace
}  // namespace tamsu::tui::tool_preview::helpers

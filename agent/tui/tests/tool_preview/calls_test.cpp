/*
 * Checks the text shown beneath a tool call while its arguments may still be arriving. The
 * formatter takes a tool name, the raw argument text and an expanded flag. Text that parses goes
 * to a body chosen by tool, and text that doesn't parse is shown raw, except for bash, whose
 * command is read out of the unfinished text. The renderers for single tools return lines, and the
 * formatter joins these with line feeds, so the cases compare either a list of lines or one
 * string.
 */
#include "tamsu/tui/tool_preview/calls.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "preview_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/tui/tool_format.hpp"

namespace tamsu::tui::tool_preview::calls {
namespace {

using testing::joined;
using testing::numbered_lines;
using testing::numbered_vector;
using Lines = std::vector<std::string>;

// One table row: the inputs of the formatter and the exact body expected, where an empty body
// means that nothing is drawn under the title.
struct BodyCase {
  std::string tool;
  std::string arguments;
  bool expanded;
  std::string body;
};

// The same tool appears with whole and cut arguments because the parse result decides the body. A
// parsed read or grep call has none, while an unknown tool gets its JSON indented by two spaces
// with sorted keys, and a repeated key keeps its last value. Blank text, an empty object and null
// give an empty body, but an empty array is printed.
TEST(ToolCallContent, ChoosesTheBodyByToolAndParse) {
  // The content has four lines, as the final line feed adds none. Collapsed, three are shown and 4
  // - 3 = 1 is counted in the marker; the tab becomes three spaces.
  const std::string write_args = nlohmann::json{{"path", "a.txt"}, {"content", "one\ntwo\n\tthree\nfour\n"}}.dump();
  const std::vector<BodyCase> cases = {
      {"bash", "  \n ", false, ""},
      {"my_plugin", " ", false, ""},
      {"my_plugin", "{}", false, ""},
      {"my_plugin", "null", false, ""},
      {"my_plugin", R"({"b": 1, "a": [true]})", false, "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}"},
      {"my_plugin", R"({"a": 1})", false, "{\n  \"a\": 1\n}"},
      {"my_plugin", R"({"a": 1, "a": 2})", false, "{\n  \"a\": 2\n}"},
      {"my_plugin", "[]", false, "[]"},
      {"my_plugin", R"({"a": )", false, R"({"a": )"},
      {"read", R"({"path": "x"})", false, ""},
      {"grep", R"({"pattern": "x"})", true, ""},
      {"web_search", R"({"query": "x"})", false, ""},
      {"ls", "{}", false, ""},
      {"find", "{}", false, ""},
      {"web_fetch", "{}", false, ""},
      {"browser_fetch", "{}", false, ""},
      {"read", R"({"path": "x)", false, R"({"path": "x)"},  // still streaming: the raw text
      {"write", write_args.substr(0, 30), false, write_args.substr(0, 30)},
      {"write", write_args, false, "one\ntwo\n   three\n... (1 more lines; Ctrl+Shift+O to expand)"},
      {"write", write_args, true, "one\ntwo\n   three\nfour"},
      {"write", R"({"content": ""})", false, ""},
      {"write", R"({"content": 5})", false, ""},
      {"bash", R"({"command": "ls -la"})", false, "ls -la"},  // the code without fence lines
      {"bash", R"({"command": "ls\t-la"})", false, "ls   -la"},
      {"bash", R"({"command": "ls -la)", false, "ls -la"},  // relaxed while streaming
      {"bash", R"({"comm)", false, ""},
      {"bash", R"({"command": ")", false, ""},
      {"bash", R"({"command": 5})", false, ""},
      {"bash", R"({"command": "  "})", false, ""},
      {"task_operator", R"({"action": "wait"})", false, "wait for next task update"},
      {"task_operator", R"({"action": "wait")", false, R"({"action": "wait")"},
      {"reflection", R"({"scope": "project"})", false, "scope: project"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_tool_call_content(c.tool, c.arguments, c.expanded), c.body) << c.tool << " " << c.arguments;
    // The tool_format entry point must give the same text, so a change to one that misses the
    // other fails here.
    EXPECT_EQ(tool_format::format_tool_call_content(c.tool, c.arguments, c.expanded), c.body);
  }
}

TEST(BashCallBody, BoundsTheCommandLines) {
  const std::string twenty = numbered_lines(20, "echo ");
  // Collapsed, a command keeps its first 8 lines, so 20 lines leave 12 for the marker; expanded,
  // all 20 fit.
  Lines collapsed = numbered_vector(1, 8, "echo ");
  collapsed.push_back("... (12 more lines; Ctrl+Shift+O to expand)");
  EXPECT_EQ(render_bash_call_body_from_command(twenty, false), collapsed);
  EXPECT_EQ(render_bash_call_body_from_command(twenty, true), numbered_vector(1, 20, "echo "));
  // Past the expanded limit the marker offers to collapse.
  auto many = render_bash_call_body_from_command(numbered_lines(125, "echo "), true);
  // The expanded limit is 120 lines, and the marker comes on top of it: 120 + 1 = 121, with 125 -
  // 120 = 5 hidden.
  ASSERT_EQ(many.size(), 121u);
  EXPECT_EQ(many[120], "... (5 more lines; Ctrl+Shift+O to collapse)");
  // The carriage return goes with its line feed, and the last line feed opens no empty line.
  // Arguments that are no object give no lines instead of an error.
  EXPECT_EQ(render_bash_call_body(nlohmann::json{{"command", "a\r\nb\n"}}, false), (Lines{"a", "b"}));
  EXPECT_EQ(render_bash_call_body(nlohmann::json::array(), false), Lines{});
}

// Redaction replaces the value and keeps the variable name or the header around it, so the command
// stays readable. PATH=/bin is an ordinary assignment and must come through unchanged.
TEST(BashCallBody, HidesCredentialsOnEveryLine) {
  const std::string command =
      "export GITHUB_TOKEN=ghp_123\ncurl -H 'Authorization: Bearer abc' \\\n  -d PASSWORD=pw https://x\nPATH=/bin ls";
  EXPECT_EQ(render_bash_call_body_from_command(command, false),
            (Lines{"export GITHUB_TOKEN=[REDACTED]", "curl -H 'Authorization: Bearer [REDACTED]' \\",
                   "  -d PASSWORD=[REDACTED] https://x", "PATH=/bin ls"}));
  // Cut at every byte while streaming: no piece of a credential ever shows.
  const std::string args = nlohmann::json{{"command", command}}.dump();
  // The bound is inclusive: the last pass has the whole document, which takes the parsed route,
  // while the earlier passes go through the relaxed reading of unfinished text.
  for (std::size_t cut = 0; cut <= args.size(); ++cut) {
    for (bool expanded : {false, true}) {
      const std::string body = format_tool_call_content("bash", args.substr(0, cut), expanded);
      for (std::string_view secret : {"ghp_1", "abc'", "=pw"}) {
        EXPECT_EQ(body.find(secret), std::string::npos) << body << " at " << cut;
      }
    }
  }
}

// Each block takes two lines, old text and new text, and is cut on its own. Of five blocks three
// are shown and 5 - 3 = 2 are counted.
TEST(EditCallBody, ShowsThreeBlocksAndCountsTheRest) {
  nlohmann::json edits = nlohmann::json::array();
  // The limit is 60 characters: the escaped line feed counts as two, so "first\nsecond " takes 14,
  // then come 45 of the x characters and the ellipsis.
  edits.push_back({{"oldText", "first\nsecond " + std::string(60, 'x')}, {"newText", "new"}});
  // A block with a non-string old text and no new text still takes its number, with both sides
  // blank.
  edits.push_back({{"oldText", 3}});
  for (int i = 0; i < 3; ++i) edits.push_back({{"oldText", "o"}, {"newText", "n"}});
  const Lines five{"5 edit block(s)", "1. - first\\nsecond " + std::string(45, 'x') + "…",
                   "   + new",        "2. - ",
                   "   + ",           "3. - o",
                   "   + n",          "... (2 more edit block(s))"};
  EXPECT_EQ(render_edit_call_body(nlohmann::json{{"edits", edits}}), five);
  // Passing true for expanded changes nothing here, as the three-block limit holds in both states.
  EXPECT_EQ(format_tool_call_content("edit", nlohmann::json{{"edits", edits}}.dump(), true), joined(five));
  // An empty list is still a valid count of zero, whereas edits that are missing or no array give
  // no lines at all.
  EXPECT_EQ(render_edit_call_body(nlohmann::json{{"edits", nlohmann::json::array()}}), Lines{"0 edit block(s)"});
  EXPECT_EQ(render_edit_call_body(nlohmann::json{{"edits", "x"}}), Lines{});
  EXPECT_EQ(render_edit_call_body(nlohmann::json::object()), Lines{});
}

TEST(WriteCallBody, StreamsRawThenShowsTheContent) {
  const std::string args = nlohmann::json{{"path", "/tmp/a"}, {"content", numbered_lines(200)}}.dump();
  // Every prefix but the whole text is shown raw; the whole text as content lines.
  for (std::size_t cut : {std::size_t{1}, std::size_t{20}, args.size() - 1}) {
    EXPECT_EQ(format_tool_call_content("write", args.substr(0, cut), false), args.substr(0, cut));
  }
  EXPECT_EQ(format_tool_call_content("write", args, false),
            "line 1\nline 2\nline 3\n... (197 more lines; Ctrl+Shift+O to expand)");
  auto expanded = render_write_call_body(nlohmann::json::parse(args), true);
  // 120 content lines and one marker, so index 119 is the last content line and 200 - 120 = 80 are
  // hidden.
  ASSERT_EQ(expanded.size(), 121u);
  EXPECT_EQ(expanded[119], "line 120");
  EXPECT_EQ(expanded[120], "... (80 more lines; Ctrl+Shift+O to collapse)");
}

}  // namespace
}  // namespace tamsu::tui::tool_preview::calls

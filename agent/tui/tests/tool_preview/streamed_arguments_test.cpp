// Previews are recomputed at every streamed argument delta and read details
// that tools, plugins and stored sessions wrote: no input may make them fail.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "preview_support.hpp"
#include "tamsu/tui/bash_format.hpp"
#include "tamsu/tui/tool_format.hpp"
#include "tamsu/tui/tool_preview/calls.hpp"
#include "tamsu/tui/tool_preview/results.hpp"

namespace tamsu::tui::tool_preview {
namespace {

using nlohmann::json;

// The built-in tools and one unknown name, so that the fallback for plugins runs through the same
// checks.
const std::vector<std::string> kTools = {
    "ls",        "bash",       "read",       "edit",          "grep",          "find",          "write",
    "web_fetch", "web_search", "reflection", "browser_fetch", "task_operator", "my_plugin_tool"};

// The contents matter less than where the cuts fall: quotes, backslashes, line feeds and nested
// values put a cut inside an escape, a string or an array.
TEST(StreamedArguments, EveryPrefixOfARealCallGivesATitleAndABody) {
  const std::vector<std::pair<std::string, json>> calls = {
      {"edit",
       {{"path", "/srv/a \"quoted\".txt"}, {"edits", json::array({{{"oldText", "a\tb\n"}, {"newText", "ü\\n"}}})}}},
      {"write", {{"path", "/srv/w.txt"}, {"content", "line\u00e9 1\n\tline 2\n"}}},
      {"task_operator",
       {{"action", "spawn"}, {"taskName", "build"}, {"writeScope", json::array({"/srv/a"})}, {"message", "go\nnow"}}},
      {"reflection", {{"scope", "project"}, {"source", "user"}, {"lesson", "Use \\\"rg\\\"\n first"}}},
      {"web_search", {{"query", "tamsu \u2603 docs"}}},
      {"read", {{"path", "/srv/r"}, {"offset", 3}, {"limit", 9}}},
      {"my_plugin_tool", {{"nested", {{"list", json::array({1, 2.5, nullptr, "x"})}}}}},
  };
  for (const auto& [tool, args] : calls) {
    // The dump leaves characters beyond ASCII as UTF-8 bytes, so a cut at each byte also lands in
    // the middle of a character.
    const std::string text = args.dump();
    const std::string display(tool_format::capitalize_tool_name(tool));
    // Starts with no text at all and ends with the whole document, as the bound is inclusive.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      // A view into the dumped text without a copy; it has no terminating zero at the cut, so the
      // formatters must go by its length.
      const std::string_view prefix(text.data(), cut);
      const std::string title = tool_format::format_tool_call_title(tool, prefix);
      // Searching backwards from position 0 can match only at the start, so this tests that the
      // title begins with the display name.
      EXPECT_EQ(title.rfind(display, 0), 0u) << tool << " at " << cut << ": " << title;
      // The body is not compared here; an exception would fail the test, and that is the point of
      // the call.
      for (bool expanded : {false, true}) (void)calls::format_tool_call_content(tool, prefix, expanded);
    }
  }
}

// Too deep nesting is handled like unfinished text: the plugin body shows it raw, and the title
// falls back to the bare name although the action can be read.
TEST(StreamedArguments, NestingBeyondTheReaderLimitCountsAsNotParsing) {
  // 200 levels of well-formed arrays, so the depth alone is the reason that the text isn't
  // accepted.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(calls::format_tool_call_content("my_plugin_tool", deep, false), deep);
  EXPECT_EQ(tool_format::format_tool_call_title("task_operator", "{\"action\": \"wait\", \"x\": " + deep + "}"),
            "TaskOperator");
  const std::string shallow = std::string(20, '[') + std::string(20, ']');
  // 20 levels are still within the limit. The parsed form spreads over several lines and so must
  // differ from the input.
  EXPECT_NE(calls::format_tool_call_content("my_plugin_tool", shallow, false), shallow);  // printed indented
}

// Each round gives all the keys the same value, so a value that suits one member is the wrong type
// for others. The body only has to be non-empty, as its exact text is covered elsewhere.
TEST(ResultDetails, MembersOfEveryWrongTypeNeverFail) {
  // The members that the result previews may look up, for all tools together; a new one belongs
  // here too, or its wrong types go untested.
  const std::vector<std::string> keys = {"durationMs",
                                         "reflectionAdvisory",
                                         "entryCount",
                                         "truncated",
                                         "path",
                                         "startLine",
                                         "endLine",
                                         "totalLines",
                                         "applied",
                                         "total",
                                         "diff",
                                         "bytes",
                                         "exitCode",
                                         "cancelled",
                                         "matchCount",
                                         "title",
                                         "finalUrl",
                                         "contentType",
                                         "extractionSource",
                                         "citationMarkdown",
                                         "backend",
                                         "query",
                                         "hitCount",
                                         "cacheHit",
                                         "results",
                                         "warning",
                                         "manifestId",
                                         "status",
                                         "target",
                                         "message",
                                         "estimate",
                                         "tasks",
                                         "scope",
                                         "scopeId",
                                         "lessonId"};
  // Besides the plain types there is a negative number, a fraction, the largest unsigned 64-bit
  // number, which doesn't fit a signed one, and containers whose elements have mixed or unexpected
  // types.
  const std::vector<json> values = {nullptr,
                                    true,
                                    "s",
                                    -1,
                                    1.5,
                                    18446744073709551615u,
                                    json::array({1, "x", nullptr}),
                                    json::object({{"kind", 3}, {"content", "x"}})};
  // Has both --- lines and a summary section, so the fetch and search previews find their parts in
  // the same text.
  const auto content = testing::text_content("out\n---\npage\n\nSummary:\nsum");
  for (const auto& value : values) {
    json details = json::object();
    for (const auto& k : keys) details[k] = value;
    for (const auto& tool : kTools) {
      for (bool expanded : {false, true}) {
        EXPECT_FALSE(results::format_tool_result_content(tool, content, details, "/tmp/a", false, expanded).empty());
      }
    }
    bash_format::BashVisualResult r;
    r.label = "Took";
    r.content = content;
    // Only the address is stored, so the details must outlive the call; they are declared before r
    // in the same pass of the loop.
    r.details = &details;
    r.width = 40;
    EXPECT_FALSE(bash_format::format_bash_visual_result_content(r).empty());
  }
  // Details that are no object at all.
  for (const auto& value : values) {
    // The value itself now takes the place of the details object, so looking up a member must cope
    // with null, numbers, strings and arrays. The error flag is set here and there is no artifact,
    // unlike above.
    for (const auto& tool : kTools) {
      EXPECT_FALSE(results::format_tool_result_content(tool, content, value, std::nullopt, true, false).empty());
    }
  }
}

}  // namespace
}  // namespace tamsu::tui::tool_preview

/*
 * Covers the previews of the reflection tool: its title, the body of its call and the body of its
 * result. The title and call body come from the arguments, and the result from the details the
 * tool returns. Members that are missing or not strings are left out instead of failing the
 * preview. Several cases go through the general formatters, which also proves that those hand the
 * tool over to this code.
 */
#include "tamsu/tui/tool_preview/reflection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "preview_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/tui/tool_format.hpp"
#include "tamsu/tui/tool_preview/calls.hpp"
#include "tamsu/tui/tool_preview/results.hpp"

namespace tamsu::tui::tool_preview::reflection {
namespace {

using nlohmann::json;
using testing::numbered_lines;
using testing::numbered_vector;
using testing::text_content;
using Lines = std::vector<std::string>;

// The scope is required: without it the title is the bare name. A source that is missing or not a
// string becomes "lesson", and an empty or non-string lesson drops the part after the colon. A
// lesson of 100 characters is cut to 59 and an ellipsis.
TEST(ReflectionTitle, ScopeSourceAndShortenedLesson) {
  const std::string hundred(100, 'l');
  // Arguments are held as JSON and dumped for the call, as the title formatter takes text.
  struct Case {
    json arguments;
    std::string title;
  };
  const std::vector<Case> cases = {
      {{{"scope", "project"}, {"source", "user_correction"}, {"lesson", "Run the tests first"}},
       "Reflection(project/user_correction: Run the tests first)"},
      {{{"scope", "project"}, {"lesson", "x"}}, "Reflection(project/lesson: x)"},
      {{{"scope", "project"}, {"source", "user_correction"}}, "Reflection(project/user_correction)"},
      {{{"scope", "project"}, {"source", "s"}, {"lesson", ""}}, "Reflection(project/s)"},
      {{{"scope", "project"}, {"source", 4}, {"lesson", 5}}, "Reflection(project/lesson)"},
      {{{"source", "s"}, {"lesson", "x"}}, "Reflection"},
      {{{"scope", "p"}, {"lesson", hundred}}, "Reflection(p/lesson: " + std::string(59, 'l') + "…)"},
      {{{"scope", "p"}, {"lesson", "a\nb\tc"}}, "Reflection(p/lesson: a\\nb   c)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_format::format_tool_call_title("reflection", c.arguments.dump()), c.title);
  // Without the closing brace there is no inner title, although the scope could already be read.
  EXPECT_EQ(title_inner(R"({"scope": "p")"), std::nullopt);  // streaming
}

// The lines follow a fixed order, whatever order the JSON object has. HOME must be set first,
// because the scope id is shortened like a path.
TEST(ReflectionCallBody, MembersInOrderAndABoundedLesson) {
  core::env::ScopedOverride home("HOME", "/Users/al");
  const json all{
      {"scope", "project"}, {"scopeId", "/Users/al/repo"}, {"source", "user"}, {"lesson", numbered_lines(10)}};
  // The limit applies to the lesson alone: three of its ten lines are shown and seven counted,
  // below the member lines.
  Lines collapsed{"scope: project", "scope id: ~/repo", "source: user", "lesson:",
                  "line 1",         "line 2",           "line 3",       "... (7 more lines; Ctrl+Shift+O to expand)"};
  EXPECT_EQ(render_call_body(all, false), collapsed);
  // Expanded, the lesson changes to head and tail with a limit of 8: 4 lines, the marker and 3
  // lines, so 10 - 7 = 3 are hidden.
  Lines expanded{"scope: project", "scope id: ~/repo", "source: user", "lesson:"};
  for (auto& l : numbered_vector(1, 4)) expanded.push_back(l);
  expanded.push_back("… output truncated (3 lines hidden)");
  for (auto& l : numbered_vector(8, 10)) expanded.push_back(l);
  EXPECT_EQ(render_call_body(all, true), expanded);
  EXPECT_EQ(render_call_body(json{{"lesson", "one"}, {"scope", 1}}, false), (Lines{"lesson:", "one"}));
  EXPECT_EQ(render_call_body(json::object(), false), Lines{});
  // An empty lesson still prints its heading, since the member is there and is a string.
  EXPECT_EQ(calls::format_tool_call_content("reflection", R"({"source": "s", "lesson": ""})", false),
            "source: s\nlesson:");
}

// When the status is the string "saved", a summary built from the details replaces the result
// text. With another status, a status of another type or no details, the text is shown.
TEST(ReflectionResult, SavedLessonsOnly) {
  core::env::ScopedOverride home("HOME", "/Users/al");
  struct Case {
    std::optional<json> details;
    std::string out;
  };
  // A duration still comes first, with a blank line after it, because the general result formatter
  // adds it around the summary.
  const std::vector<Case> cases = {
      {json{{"status", "saved"}, {"scope", "project"}, {"scopeId", "/Users/al/r"}, {"lessonId", "L1"}},
       "lesson saved\nscope: project\nscope id: ~/r\nlesson id: L1"},
      {json{{"status", "saved"}, {"scope", 2}}, "lesson saved"},
      {json{{"status", "saved"}, {"durationMs", 5}}, "duration: 5ms\n\nlesson saved"},
      {json{{"status", "skipped"}, {"scope", "project"}}, "Lesson text"},
      {json{{"status", true}}, "Lesson text"},
      {std::nullopt, "Lesson text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(results::format_tool_result_content("reflection", text_content("Lesson text"), c.details, std::nullopt,
                                                  false, false),
              c.out);
  }
}

}  // namespace
}  // namespace tamsu::tui::tool_preview::reflection

/*
 * Checks how the JSON arguments and result details of a task_operator call become preview text: a
 * short title, the body lines of the call and the body lines of its result. The call and result
 * tables go through the general formatting entry points, and the titles and call bodies are also
 * checked directly in this namespace, so the tool's own functions and the dispatch to them must
 * agree. Much of the input has members missing or of the wrong type, because arguments may arrive
 * incomplete and a preview still has to be drawn.
 */
#include "tamsu/tui/tool_preview/task_operator.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "preview_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/tui/tool_format.hpp"
#include "tamsu/tui/tool_preview/calls.hpp"
#include "tamsu/tui/tool_preview/results.hpp"

namespace tamsu::tui::tool_preview::task_operator {
namespace {

using nlohmann::json;
using testing::joined;
using testing::numbered_lines;
using testing::text_content;
using Lines = std::vector<std::string>;

// Fixes HOME for the length of each test, so that "/Users/al/a" is shortened to "~/a" whatever
// machine runs it. Tests that expect "~" in their output must use this fixture.
struct TaskOperatorWithHome : ::testing::Test {
  core::env::ScopedOverride home{"HOME", "/Users/al"};
};

// Builds n well-formed tasks, t1 to tn. The tab in each title is deliberate: expected lines show
// it as three spaces, "Task   1". No task has a writeScope, so call previews list them as
// read-only.
json tasks(std::size_t n) {
  json out = json::array();
  for (std::size_t i = 1; i <= n; ++i) {
    out.push_back({{"taskId", "t" + std::to_string(i)}, {"title", "Task\t" + std::to_string(i)}, {"risk", "low"}});
  }
  return out;
}

// title_inner takes the raw argument text, not parsed JSON, so text cut off in the middle, an
// array and an empty string can be passed too. All three give no detail.
TEST(TaskOperatorTitle, EveryActionWithAndWithoutItsMembers) {
  struct Case {
    std::string arguments;
    // Without a value the title is the bare tool name, with no parentheses after it.
    std::optional<std::string> detail;
  };
  // A member of the wrong type counts as missing: a timeoutMs of -1 or "5" gives plain "wait", and
  // a taskName of 7 gives "spawn task". A manifest has no such fallback: unless tasks is an array,
  // the whole detail is dropped.
  const std::vector<Case> cases = {
      {R"({"action": "wait", "timeoutMs": 30000})", "wait 30000ms"},
      {R"({"action": "wait"})", "wait"},
      {R"({"action": "wait", "timeoutMs": -1})", "wait"},
      {R"({"action": "wait", "timeoutMs": "5"})", "wait"},
      {R"({"action": "list", "pathPrefix": "/root/a"})", "list /root/a"},
      {R"({"action": "list"})", "list /root"},
      {R"({"action": "spawn", "taskName": "build", "taskTitle": "Build it"})", "spawn build"},
      {R"({"action": "spawn", "taskTitle": "Build it"})", "spawn task"},
      {R"({"action": "spawn", "taskName": 7})", "spawn task"},
      {R"({"action": "close", "target": "/root/b"})", "close /root/b"},
      {R"({"action": "close"})", "close task"},
      {R"({"action": "message", "target": "/root/c"})", "message /root/c"},
      {R"({"action": "message", "target": null})", "message task"},
      {R"({"action": "inspect", "sessionId": "s1"})", "inspect s1"},
      {R"({"action": "inspect"})", "inspect session"},
      {R"({"action": "manifest", "tasks": [{}, {}]})", "manifest: 2 task(s)"},
      {R"({"action": "manifest", "tasks": {}})", std::nullopt},
      {R"({"action": "manifest"})", std::nullopt},
      {R"({"action": "estimate"})", "estimate"},
      {R"({"action": "create"})", std::nullopt},
      {R"({"action": "search"})", std::nullopt},
      {R"({"action": 3})", std::nullopt},
      {R"({"timeoutMs": 3})", std::nullopt},
      {R"({"action": "wait", "timeoutMs": 30000)", std::nullopt},  // streaming
      {"[1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_inner(c.arguments), c.detail) << c.arguments;
    EXPECT_EQ(tool_format::format_tool_call_title("task_operator", c.arguments),
              c.detail ? "TaskOperator(" + *c.detail + ")" : "TaskOperator");
  }
}

TEST_F(TaskOperatorWithHome, TaskOperatorCallBodies) {
  // Five strings and one number. The number is skipped and not counted, so three paths are shown
  // and the rest is "+2 more", not "+3 more".
  const json five_paths = json::array({"/Users/al/a", "/Users/al/b", 3, "/Users/al/c", "/tmp/d", "/tmp/e"});
  json message_args{{"action", "message"}, {"target", "/root/x"}, {"message", numbered_lines(10)}};
  struct Case {
    json arguments;
    bool expanded;
    Lines lines;
  };
  // Damages two of six good tasks. The first loses its risk and gains a write scope, giving
  // "[unknown; ~/src]". The second has no id and a numeric title, so it becomes "- task:  [low;
  // read-only]", with two spaces where the title would stand between them.
  json risky = tasks(6);
  risky[0].erase("risk");
  risky[0]["writeScope"] = json::array({"/Users/al/src"});
  risky[1]["title"] = 5;
  risky[1].erase("taskId");
  // Collapsed bodies cut long parts: a message of ten lines shows three and notes 7 more, a
  // manifest of six tasks shows four and notes 2 more. A writeScope that is empty or no array
  // reads as read-only, a numeric forkTurns adds no line, and an unknown or absent action gives no
  // lines at all.
  const std::vector<Case> cases = {
      {{{"action", "wait"}, {"timeoutMs", 30000}}, false, {"wait up to 30000ms"}},
      {{{"action", "wait"}}, false, {"wait for next task update"}},
      {{{"action", "list"}}, false, {"path prefix: /root"}},
      {{{"action", "list"}, {"pathPrefix", "/root/q"}}, false, {"path prefix: /root/q"}},
      {{{"action", "spawn"}, {"taskName", "n"}, {"writeScope", five_paths}},
       false,
       {"spawn: n", "write scope: ~/a, ~/b, ~/c, +2 more"}},
      {{{"action", "spawn"}, {"writeScope", json::array()}, {"forkTurns", "all"}, {"message", "go"}},
       false,
       {"spawn: task", "write scope: read-only", "fork turns: all", "message:", "go"}},
      {{{"action", "spawn"}, {"writeScope", "x"}, {"forkTurns", 2}}, false, {"spawn: task", "write scope: read-only"}},
      {{{"action", "close"}}, false, {"target: "}},
      {{{"action", "close"}, {"target", "/root/z"}}, false, {"target: /root/z"}},
      {message_args,
       false,
       {"target: /root/x", "message:", "line 1", "line 2", "line 3", "... (7 more lines; Ctrl+Shift+O to expand)"}},
      {message_args,
       true,
       {"target: /root/x", "message:", "line 1", "line 2", "line 3", "line 4", "line 5", "line 6", "line 7", "line 8",
        "line 9", "line 10"}},
      {{{"action", "inspect"}, {"sessionId", "/Users/al/s"}}, false, {"session: ~/s"}},
      {{{"action", "inspect"}}, false, {"session: "}},
      {{{"action", "estimate"}, {"estimatedInputTokens", 100}}, false, {"estimate: 100 input + 0 output tokens"}},
      {{{"action", "manifest"}, {"tasks", risky}},
       false,
       {"manifest: 6 task(s)", "- t1: Task   1 [unknown; ~/src]", "- task:  [low; read-only]",
        "- t3: Task   3 [low; read-only]", "- t4: Task   4 [low; read-only]",
        "... (2 more lines; Ctrl+Shift+O to expand)"}},
      {{{"action", "manifest"}}, false, {"manifest: 0 task(s)"}},
      {{{"action", "create"}}, false, {}},
      {{{"nothing", 1}}, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_call_body(c.arguments, c.expanded), c.lines) << c.arguments.dump();
    // The general entry point takes the arguments as text, hence the dump, and must return the
    // same lines joined into one string.
    EXPECT_EQ(calls::format_tool_call_content("task_operator", c.arguments.dump(), c.expanded), joined(c.lines));
  }
  // Twelve tasks at most when expanded.
  auto expanded = render_call_body(json{{"action", "manifest"}, {"tasks", tasks(14)}}, true);
  // One heading, twelve tasks and the closing note make 14 lines; that this equals the number of
  // tasks is chance. The note counts the 14 - 12 = 2 tasks left out.
  ASSERT_EQ(expanded.size(), 14u);
  EXPECT_EQ(expanded.back(), "... (2 more lines; Ctrl+Shift+O to collapse)");
}

// Both helpers take a pointer that is null when the member is absent. They differ on it: a missing
// write scope still reads as read-only, while a missing estimate adds no line.
TEST_F(TaskOperatorWithHome, WriteScopeAndEstimatePieces) {
  EXPECT_EQ(format_write_scope(nullptr), "read-only");
  // Exactly three paths, the most that are listed without a "+N more" at the end.
  const json three = json::array({"/Users/al/a", "b", "c"});
  EXPECT_EQ(format_write_scope(&three), "~/a, b, c");
  const json only_numbers = json::array({1, 2});
  EXPECT_EQ(format_write_scope(&only_numbers), "read-only");
  Lines lines;
  append_estimate(lines, nullptr);
  EXPECT_TRUE(lines.empty());
  const json estimate{{"inputTokens", 10}, {"outputTokens", 2}, {"costMicrounits", 345}};
  // An estimate that is present but no object still gets a line, with every number at 0.
  const json not_object = "cheap";
  append_estimate(lines, &estimate);
  append_estimate(lines, &not_object);
  EXPECT_EQ(lines, (Lines{"estimate: 10 input + 2 output tokens, 345 microunits",
                          "estimate: 0 input + 0 output tokens, 0 microunits"}));
}

// Result previews are built from the structured details. When these hold nothing that can be
// shown, the text of the result itself, here "done", is the output.
TEST(TaskOperatorResults, EachKindOfDetails) {
  // Shows that fallbacks apply to absent members, not to those of a wrong type. The second task
  // has no taskId or status, so its path and risk stand in. The third has both as numbers, so it
  // reads "task" and "unknown" although a path and a risk are there.
  json manifest_tasks = json::array({json{{"taskId", "a"}, {"title", "First"}, {"status", "queued"}},
                                     json{{"path", "/root/b"}, {"risk", "high"}},
                                     json{{"taskId", 3}, {"path", "/root/c"}, {"status", 4}, {"risk", "low"}}});
  // The empty summary leaves the dash at the end of its line, and the empty title leaves no double
  // space. A line break in a summary is shown as a backslash and "n", which keeps each task on one
  // row.
  json status_tasks = json::array({json{{"path", "/root/a"}, {"status", "done"}, {"title", "Build"}, {"summary", ""}},
                                   json{{"title", ""}, {"summary", "line\nbreak"}}});
  struct Case {
    std::optional<json> details;
    bool expanded;
    std::string out;
  };
  // A warning comes first, followed by an empty line, and whatever else the details give comes
  // after it. An estimate counts as present even when null: it prints zeros, and the status
  // defaults to "estimated" if none is given. An empty task list adds no count line.
  const std::vector<Case> cases = {
      {json{{"warning", "too many tasks"}}, false, "workflow warning: too many tasks\n"},
      {json{{"warning", "w"}, {"status", "ok"}}, false, "workflow warning: w\n\nstatus: ok"},
      {json{{"manifestId", "m1"},
            {"tasks", manifest_tasks},
            {"estimate", {{"inputTokens", 5}, {"outputTokens", 6}, {"costMicrounits", 7}}}},
       false,
       "manifest accepted: m1\n3 task(s)\n- a: First [queued]\n- /root/b:  [high]\n- task:  [unknown]\n"
       "estimate: 5 input + 6 output tokens, 7 microunits"},
      {json{{"manifestId", "m2"}}, false, "manifest accepted: m2"},
      {json{{"manifestId", "m3"}, {"tasks", tasks(6)}}, false,
       "manifest accepted: m3\n6 task(s)\n- t1: Task   1 [low]\n- t2: Task   2 [low]\n- t3: Task   3 [low]\n"
       "- t4: Task   4 [low]\n... (2 more lines; Ctrl+Shift+O to expand)"},
      {json{{"estimate", {{"inputTokens", 1}}}}, false,
       "status: estimated\nestimate: 1 input + 0 output tokens, 0 microunits"},
      {json{{"estimate", nullptr}, {"status", "priced"}}, false,
       "status: priced\nestimate: 0 input + 0 output tokens, 0 microunits"},
      {json{{"status", "running"}, {"target", "/root/a"}, {"message", "hello\tthere"}, {"tasks", status_tasks}}, false,
       "status: running\ntarget: /root/a\nmessage: hello   there\n\n2 task(s):\n- /root/a [done] Build — \n"
       "- task [unknown] — line\\nbreak"},
      {json{{"status", "idle"}, {"tasks", json::array()}}, false, "status: idle"},
      {json{{"status", 3}, {"other", true}}, false, "done"},  // falls back to the text
      {json::object(), false, "done"},
      {std::nullopt, false, "done"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(results::format_tool_result_content("task_operator", text_content("done"), c.details, std::nullopt, false,
                                                  c.expanded),
              c.out)
        << (c.details ? c.details->dump() : "none");
  }
  // Status results list five tasks collapsed, twelve expanded.
  json many = json::array();
  for (int i = 0; i < 14; ++i) many.push_back({{"path", "/root/" + std::to_string(i)}, {"status", "done"}});
  const json details{{"status", "ok"}, {"tasks", many}};
  auto collapsed = *render_result_body(details, false);
  // The status line, an empty line with the count heading, five tasks and the note: 9 lines. The
  // note counts the 14 - 5 = 9 tasks left out.
  EXPECT_EQ(collapsed.size(), 1u + 2u + 5u + 1u);
  EXPECT_EQ(collapsed.back(), "... (9 more lines; Ctrl+Shift+O to expand)");
  auto expanded = *render_result_body(details, true);
  // The same layout with twelve tasks: 16 lines, the last again a note, as two tasks are still
  // left out.
  EXPECT_EQ(expanded.size(), 1u + 2u + 12u + 1u);
}

}  // namespace
}  // namespace tamsu::tui::tool_preview::task_operator

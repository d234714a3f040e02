// task_operator: routing between the local answers and the host's runtime,
// the shared-request guard, the answer text, and the local actions.

#include <gtest/gtest.h>

#include <limits>

#include "host_callbacks.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/tools/task_operator/tool.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using task_operator::runtime_response_text;
using testing::error_of;
using testing::host_callback;
using testing::run_tool;
using testing::text_of;

// `prefix` followed by 32 lowercase hexadecimal digits.
bool generated_id(const std::string& id, const std::string& prefix) {
  // The exact length is checked first, so for "task_" only a 37 character id goes on. The digit
  // search then starts after the prefix, because letters such as t and s are not hexadecimal.
  if (id.size() != prefix.size() + 32 || id.compare(0, prefix.size(), prefix) != 0) return false;
  return id.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// Runs the tool against a scripted runtime: each request is stored, then the call either throws
// the set failure or returns the set answer. Tests change those two members between calls and read
// the stored requests to see what got through.
class TaskOperator : public ::testing::Test {
 protected:
  ToolContext with_runtime(ToolExecutionPolicy policy = ToolExecutionPolicy::Safety) {
    ToolContext ctx;
    ctx.execution_policy = policy;
    // The callback captures this, so the context is usable only while the fixture lives. The
    // request is stored before the failure is thrown, so a failing call is counted as well.
    ctx.task_operator_runtime =
        host_callback<TaskOperatorRuntimeRequest, TaskOperatorRuntimeResponse>([this](TaskOperatorRuntimeRequest r) {
          requests.push_back(r);
          if (failure) throw core::TamsuError::database(*failure);
          return answer;
        });
    return ctx;
  }
  ToolResult call(nlohmann::json args, const ToolContext& ctx) { return run_tool(tool, std::move(args), ctx); }
  // Gives the error text of a call that is expected to fail. The arguments are moved into the
  // call, so the lambda can run just once.
  std::string fails(nlohmann::json args, const ToolContext& ctx) {
    return error_of([&] { run_tool(tool, std::move(args), ctx); });
  }

  TaskOperatorTool tool;
  std::vector<TaskOperatorRuntimeRequest> requests;
  // There is no message but there is a target, which makes the default answer text "Task /root/a:
  // running".
  TaskOperatorRuntimeResponse answer{"running", std::nullopt, "/root/a", {}, std::nullopt};
  std::optional<std::string> failure;
};

TEST_F(TaskOperator, Identity) {
  EXPECT_EQ(tool.name(), "task_operator");
  // Pins the byte length of the description, so a change of wording has to be matched here.
  EXPECT_EQ(tool.description().size(), 1204u);
  EXPECT_TRUE(tool.allows_shared_requests());
  EXPECT_EQ(tool.metadata(), (ToolMetadata{false, ToolRiskLevel::Medium, ToolLayer::Operator}));
  auto schema = tool.parameters_schema();
  EXPECT_EQ(schema.at("required"), nlohmann::json::array({"action"}));
  EXPECT_EQ(schema.at("properties").size(), 19u);
  EXPECT_EQ(schema.at("properties").at("tasks").at("items").at("required").size(), 8u);
  const std::string head =
      R"({"additionalProperties":false,"properties":{"action":{"description":"Task operator action.")";
  // Only the beginning of the schema text is compared. It fixes the sorted key order and the
  // description of the action.
  EXPECT_EQ(core::json::to_text(schema).substr(0, head.size()), head);
}

TEST_F(TaskOperator, SharedRequestGuard) {
  // Shared policy without a runtime refuses even manifest and estimate, which are otherwise
  // answered locally.
  ToolContext no_runtime;
  no_runtime.execution_policy = ToolExecutionPolicy::Shared;
  // One argument set serves all four actions, because keys an action does not use are ignored. The
  // empty task list would fail manifest validation, so getting the scope message shows that the
  // guard runs first.
  for (const char* action : {"manifest", "estimate", "create", "wait"}) {
    EXPECT_EQ(fails({{"action", action},
                     {"tasks", nlohmann::json::array()},
                     {"estimatedInputTokens", 1},
                     {"estimatedOutputTokens", 1},
                     {"taskTitle", "t"}},
                    no_runtime),
              "Tool error: Shared task scope is unavailable")
        << action;
  }

  auto shared = with_runtime(ToolExecutionPolicy::Shared);
  const std::string refused =
      "Tool error: Shared background work cannot grant local write access or copy private session history";
  nlohmann::json spawn = {{"action", "spawn"}, {"taskName", "a"}, {"message", "m"}};
  struct Case {
    nlohmann::json extra;
    bool reaches_runtime;
  };
  // A shared spawn passes when forkTurns is absent or exactly "none" and writeScope is absent or
  // empty. The comparison neither trims nor ignores case, so " none" and "None" are refused just
  // like "all".
  const Case cases[] = {
      {nlohmann::json::object(), true},
      {{{"forkTurns", "none"}}, true},
      {{{"writeScope", nlohmann::json::array()}}, true},
      {{{"forkTurns", "None"}}, false},
      {{{"forkTurns", " none"}}, false},
      {{{"forkTurns", "all"}}, false},
      {{{"writeScope", {"src"}}}, false},
  };
  for (const auto& c : cases) {
    nlohmann::json args = spawn;
    // Lays the extra keys over a fresh copy of the spawn request, so one case does not leak into
    // the next.
    args.update(c.extra);
    // Cleared for each case, so the count below speaks for this call alone.
    requests.clear();
    if (c.reaches_runtime) {
      call(args, shared);
      ASSERT_EQ(requests.size(), 1u) << args.dump();
      EXPECT_EQ(requests[0].execution_policy, ToolExecutionPolicy::Shared);
    } else {
      EXPECT_EQ(fails(args, shared), refused) << args.dump();
      // The refusal has to come before the runtime is called, and not merely replace its answer.
      EXPECT_TRUE(requests.empty());
    }
  }
}

TEST_F(TaskOperator, RoutingWithAndWithoutRuntime) {
  ToolContext none;
  const std::string unavailable = "Tool error: task_operator orchestration is unavailable in this session";
  EXPECT_EQ(fails({{"action", "spawn"}, {"taskName", "a"}, {"message", "m"}}, none), unavailable);
  EXPECT_EQ(fails({{"action", "message"}, {"target", "/root/a"}, {"message", "m"}}, none), unavailable);
  EXPECT_EQ(fails({{"action", "wait"}}, none), unavailable);
  EXPECT_EQ(fails({{"action", "list"}}, none), unavailable);
  EXPECT_EQ(fails({{"action", "inspect"}, {"sessionId", "s"}}, none), unavailable);
  // A target under /root/ is recognised in spite of the spaces around it and needs the runtime.
  // The plain name "research" below is closed locally.
  EXPECT_EQ(fails({{"action", "close"}, {"target", "  /root/research  "}}, none), unavailable);
  EXPECT_EQ(text_of(call({{"action", "close"}, {"target", "research"}}, none)), "Task closed: research");

  auto ctx = with_runtime();
  // With a runtime present, create, search and close are handed over too, so each text comes from
  // the fixture's answer and not from the local replies.
  for (nlohmann::json args :
       {nlohmann::json{{"action", "create"}, {"taskTitle", "t"}}, nlohmann::json{{"action", "search"}},
        nlohmann::json{{"action", "close"}, {"target", "  /root/x "}},
        nlohmann::json{{"action", "close"}, {"query", "q"}}}) {
    EXPECT_EQ(text_of(call(args, ctx)), "Task /root/a: running") << args.dump();
  }
  // Stops the test before the indexes below are used. The requests are in call order, so index 2
  // is the close with a target.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(std::get<TaskCloseRequest>(requests[2].value).target, "  /root/x ");  // handed on untrimmed
  EXPECT_EQ(requests[0].execution_policy, ToolExecutionPolicy::Safety);

  // Manifest and estimate never reach the runtime.
  call({{"action", "estimate"}, {"estimatedInputTokens", 1}, {"estimatedOutputTokens", 1}}, ctx);
  EXPECT_EQ(requests.size(), 4u);

  failure = "disk full";
  EXPECT_EQ(fails({{"action", "list"}}, ctx), "Database error: disk full");
  // The failure is still set, yet the parameter error is what appears, so reading the arguments
  // comes before the runtime call. Searching backwards from position 0 and expecting 0 tests that
  // the text starts with this sentence.
  EXPECT_EQ(fails({{"action", "list"}, {"pathPrefix", 5}}, ctx)
                .rfind("Tool error: Invalid task_operator parameters: invalid type: integer `5`", 0),
            0u);
}

TEST_F(TaskOperator, RuntimeAnswerBecomesTheResult) {
  // Without message and target the headline falls back to the status, and the background session
  // follows after a blank line.
  answer = {
      "running", std::nullopt, std::nullopt, {}, TaskOperatorBackgroundSession{"s1", std::nullopt, "T", "running"}};
  auto result = call({{"action", "spawn"}, {"taskName", "a"}, {"message", "m"}}, with_runtime());
  EXPECT_EQ(text_of(result), R"(Task operator status: running

Background session: {"sessionId":"s1","title":"T","status":"running"})");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.content.size(), 1u);
  // The same session appears in two key orders: compact in the text above, sorted in the details.
  // The missing turn id is left out of both.
  EXPECT_EQ(core::json::to_text(*result.details),
            R"({"backgroundSession":{"sessionId":"s1","status":"running","title":"T"},"message":null,)"
            R"("status":"running","target":null,"tasks":[]})");
}

TEST(TaskOperatorText, Headlines) {
  // The headline is the message if there is one, printed with its spaces and ahead of the target.
  // Next comes the target, and last the bare status.
  EXPECT_EQ(runtime_response_text({"x", "  spaced message  ", "/root/a", {}, std::nullopt}), "  spaced message  ");
  EXPECT_EQ(runtime_response_text({"running", std::nullopt, "/root/a", {}, std::nullopt}), "Task /root/a: running");
  EXPECT_EQ(runtime_response_text({"list", std::nullopt, std::nullopt, {}, std::nullopt}),
            "Task operator status: list");
}

TEST(TaskOperatorText, TaskLines) {
  TaskOperatorRuntimeResponse r{"searched", "Found", std::nullopt, {}, std::nullopt};
  r.tasks.push_back({"task_1", "  task_0 ", "One", "open", " done ", {}});
  // A blank parent counts as none, so its part is left out, while the first task's parent and
  // summary are trimmed before printing.
  r.tasks.push_back({"task_2", "   ", "Two", "open", std::nullopt, {}});
  EXPECT_EQ(runtime_response_text(r),
            "Found\n\nTasks:\n- ID: `task_1`; title: One; status: open; parent: `task_0`; "
            "summary: done\n- ID: `task_2`; title: Two; status: open");

  // Tests both sides of the limit of 50 listed tasks. With 50 the list ends at p49 and nothing
  // follows; with 51 the same tasks are listed and the last line reports 1 more.
  for (std::size_t count : {50u, 51u}) {
    TaskOperatorRuntimeResponse many{"list", "L", std::nullopt, {}, std::nullopt};
    for (std::size_t i = 0; i < count; ++i)
      many.tasks.push_back({"p" + std::to_string(i), std::nullopt, "t", "s", std::nullopt, {}});
    std::string text = runtime_response_text(many);
    EXPECT_EQ(text.find("p50`"), std::string::npos);
    EXPECT_NE(text.find("- ID: `p49`"), std::string::npos);
    const std::string more = "\n- \xE2\x80\xA6 1 more task(s)";
    // An ends-with test. The size comparison comes first because the unsigned subtraction would
    // wrap if the text were shorter than the suffix.
    EXPECT_EQ(text.size() >= more.size() && text.compare(text.size() - more.size(), more.size(), more) == 0,
              count == 51)
        << count;
  }
}

TEST(TaskOperatorLocal, CreateSearchClose) {
  ToolContext none;
  TaskOperatorTool tool;
  // Without a runtime the tool answers by itself. Title and summary are trimmed, a blank taskId is
  // replaced by a generated one, and the given status is ignored in favour of "created".
  auto result = run_tool(tool,
                         {{"action", "create"},
                          {"taskTitle", " Write report "},
                          {"taskId", "   "},
                          {"summary", " s "},
                          {"status", "ignored"}},
                         none);
  EXPECT_EQ(text_of(result), "Task created: Write report");
  const auto& d = *result.details;
  EXPECT_TRUE(generated_id(d.at("taskId"), "task_"));
  EXPECT_EQ(d.at("summary"), "s");
  EXPECT_EQ(d.at("involvedParticipants"), nlohmann::json::array());
  EXPECT_EQ(d.at("action"), "create");
  EXPECT_EQ(d.at("status"), "created");
  // A usable taskId is trimmed and kept, so no id is generated.
  EXPECT_EQ(
      run_tool(tool, {{"action", "create"}, {"taskTitle", "t"}, {"taskId", " task_1 "}}, none).details->at("taskId"),
      "task_1");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"action", "create"}, {"taskTitle", "  "}}, none);
            }),
            "Tool error: taskTitle cannot be empty for task create");

  // The caller's status is reported as statusFilter with its spaces kept, since the status key
  // holds the outcome "searched". A blank query becomes null and changes the headline.
  auto search = run_tool(tool, {{"action", "search"}, {"query", "  "}, {"status", " open "}}, none);
  EXPECT_EQ(text_of(search), "Task list requested");
  EXPECT_EQ(
      core::json::to_text(*search.details),
      R"({"action":"search","parentTaskId":null,"query":null,"status":"searched","statusFilter":" open ","tasks":[]})");
  EXPECT_EQ(text_of(run_tool(tool, {{"action", "search"}, {"query", " logs "}}, none)), "Task search: logs");

  // With no query given, the target takes its place, which is why "research" is reported under
  // query.
  auto close = run_tool(tool, {{"action", "close"}, {"target", "research"}}, none);
  EXPECT_EQ(core::json::to_text(*close.details),
            R"({"action":"close","query":"research","status":"closed","taskId":null,"taskTitle":null})");
  // The title is preferred to the id in the headline when both are given.
  EXPECT_EQ(text_of(run_tool(tool, {{"action", "close"}, {"taskId", "task_9"}, {"taskTitle", "Title"}}, none)),
            "Task closed: Title");
  const std::string needs = "Tool error: task close requires taskId, taskTitle, query, or child-agent target";
  // The target stands in for a query that is absent, not for one that is blank. Here the blank
  // query blocks it, leaving nothing to close.
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"action", "close"}, {"query", " "}, {"target", "research"}}, none);
            }),
            needs);
  EXPECT_EQ(error_of([&] { run_tool(tool, {{"action", "close"}}, none); }), needs);
}

TEST(TaskOperatorLocal, EstimateCost) {
  TaskOperatorTool tool;
  ToolContext ctx;
  // Captures the context by reference, so each call sees the model set at that moment.
  auto estimate = [&](std::uint64_t in, std::uint64_t out) {
    return run_tool(tool, {{"action", "estimate"}, {"estimatedInputTokens", in}, {"estimatedOutputTokens", out}}, ctx)
        .details->at("estimate")
        .at("costMicrounits")
        .get<std::uint64_t>();
  };
  EXPECT_EQ(estimate(1000, 500), 0u);  // no model
  // The context shares ownership of this object, so later changes to its cost take effect without
  // assigning the model again.
  auto model = std::make_shared<provider::Model>();
  model->cost.input = 3;
  model->cost.output = 15;
  ctx.model = model;
  // 1000 input tokens at 3 make 3000 and 500 output tokens at 15 make 7500, together 10500.
  EXPECT_EQ(estimate(1000, 500), 10500u);
  auto result =
      run_tool(tool, {{"action", "estimate"}, {"estimatedInputTokens", 1000}, {"estimatedOutputTokens", 500}}, ctx);
  EXPECT_EQ(text_of(result), "Task estimate ready");
  EXPECT_EQ(core::json::to_text(*result.details),
            R"({"estimate":{"costMicrounits":10500,"inputTokens":1000,"outputTokens":500},"status":"estimated"})");
  model->cost = {2.5, 0};
  EXPECT_EQ(estimate(1, 0), 3u);  // halves away from zero
  // The product is -5, which an unsigned cost cannot hold, so it is raised to 0.
  model->cost = {-1, 0};
  EXPECT_EQ(estimate(5, 0), 0u);
  // The product 5e30 is far above the 64-bit range and must be limited to the maximum. Converting
  // such a double directly would be undefined behaviour.
  model->cost = {1e30, 0};
  EXPECT_EQ(estimate(5, 0), std::numeric_limits<std::uint64_t>::max());
}

// With just an id this makes a task that passes validation, so a test can spoil one part and know
// which rule it hit.
nlohmann::json manifest_task(const std::string& id, std::vector<std::string> scope = {},
                             std::vector<std::string> deps = {}, std::uint64_t in = 1, std::uint64_t out = 1) {
  return {{"taskId", id},
          {"title", "T " + id},
          {"summary", "S"},
          {"dependencies", deps},
          {"writeScope", scope},
          {"risk", "low"},
          {"estimatedInputTokens", in},
          {"estimatedOutputTokens", out}};
}

TEST(TaskOperatorLocal, ManifestValidation) {
  TaskOperatorTool tool;
  ToolContext ctx;
  // Gives the error text, which is expected to be empty for a manifest that is accepted.
  auto check = [&](nlohmann::json tasks) {
    return error_of([&] { run_tool(tool, {{"action", "manifest"}, {"tasks", tasks}}, ctx); });
  };
  // Takes the task by value and returns the changed copy, so calls can be nested inside the table.
  auto with = [](nlohmann::json task, const char* key, nlohmann::json value) {
    task[key] = value;
    return task;
  };
  struct Case {
    nlohmann::json tasks;
    std::string error;
  };
  // The rows also fix the order of checks: "B" with a blank title reports the id, not the title.
  // Ids and dependencies are compared untrimmed, but write scopes lose outer spaces and a final
  // slash, so "src/" and " src" collide. Overlap goes by whole path parts: src covers src/lib but
  // not src2 or srcs. Repeats inside one task are allowed, and "/" collides with nothing in these
  // rows.
  const Case cases[] = {
      {nlohmann::json::array(), "manifest must contain at least one task"},
      {{manifest_task("a"), manifest_task("A")}, "invalid task_id `A`; use lowercase letters, digits, and underscores"},
      {{manifest_task(" a")}, "invalid task_id ` a`; use lowercase letters, digits, and underscores"},
      {{manifest_task("")}, "invalid task_id ``; use lowercase letters, digits, and underscores"},
      {{manifest_task("a"), manifest_task("a")}, "duplicate task_id `a`"},
      {{with(manifest_task("B"), "title", " ")}, "invalid task_id `B`; use lowercase letters, digits, and underscores"},
      {{with(manifest_task("a"), "title", " ")}, "task `a` title cannot be empty"},
      {{with(manifest_task("a"), "summary", "\t")}, "task `a` summary cannot be empty"},
      {{manifest_task("a", {}, {"a"})}, "task `a` cannot depend on itself"},
      {{manifest_task("a", {}, {"b"}), with(manifest_task("b"), "title", "")}, "task `b` title cannot be empty"},
      {{manifest_task("a", {}, {" b"}), manifest_task("b")}, "task `a` has unknown dependency ` b`"},
      {{manifest_task("a", {"src"}), manifest_task("b", {"src/lib"})}, "overlapping write_scope `src` and `src/lib`"},
      {{manifest_task("a", {"src/"}), manifest_task("b", {" src"})}, "overlapping write_scope `src` and `src`"},
      {{manifest_task("a", {"src", "src"}), manifest_task("b", {"src2", "/", "docs"}), manifest_task("c", {"docs/x/"})},
       "overlapping write_scope `docs` and `docs/x`"},
      {{manifest_task("a", {}, {"b"}), manifest_task("b", {}, {"a", "a"}), manifest_task("c", {"src"}),
        manifest_task("d", {"srcs", "/"})},
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.tasks), c.error.empty() ? "" : "Tool error: " + c.error) << c.tasks.dump();
  }
}

TEST(TaskOperatorLocal, ManifestAnswerAndSaturatingSums) {
  TaskOperatorTool tool;
  ToolContext ctx;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The input sum is the maximum plus 2, which would wrap to 1. It has to stay at the maximum,
  // while the output sum is a plain 7 + 3 = 10.
  auto result = run_tool(
      tool, {{"action", "manifest"}, {"tasks", {manifest_task("a", {}, {}, max, 7), manifest_task("b", {}, {}, 2, 3)}}},
      ctx);
  const auto& d = *result.details;
  std::string id = d.at("manifestId");
  EXPECT_TRUE(generated_id(id, "task_manifest_"));
  EXPECT_EQ(text_of(result), "Task manifest accepted: " + id);
  EXPECT_EQ(d.at("status"), "accepted");
  // Tasks are returned in their given order with every field as it was sent.
  EXPECT_EQ(d.at("tasks").at(1), manifest_task("b", {}, {}, 2, 3));
  // The context has no model, so the cost is 0 even with a saturated token count.
  EXPECT_EQ(d.at("estimate"), (nlohmann::json{{"inputTokens", max}, {"outputTokens", 10}, {"costMicrounits", 0}}));
}

}  // namespace
}  // namespace tamsu::tools

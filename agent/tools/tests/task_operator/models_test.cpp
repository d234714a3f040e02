// task_operator records: what the reader makes of the model's input (or the
// sentence it fails with), and the JSON the writers give.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/tools/task_operator/models.hpp"

namespace tamsu::tools {
namespace {

using task_operator::read_task_operator_request;

// Catches only the reader's own error. A typing mistake in a test's JSON makes nlohmann throw
// another type, which fails the test instead of passing for a reader message. An accepted input
// gives an empty string.
std::string read_error(const std::string& text) {
  try {
    read_task_operator_request(nlohmann::json::parse(text));
  } catch (const core::json::ReadError& e) {
    return e.message();
  }
  return "";
}

TEST(TaskOperatorReader, FailuresAsTheReaderWordsThem) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Requests may be objects with an action key or arrays that start with the action name. In the
  // array errors the length counts what follows the name: "create" alone fails at 2, because its
  // first two fields may be left out and the title at position 2 may not. Spawn with three values
  // fails at 3 for the same reason. Names are case sensitive, and null is refused where a string
  // or list is expected, even for a list that may be omitted.
  const Case cases[] = {
      {R"("spawn")", "invalid type: string \"spawn\", expected internally tagged enum TaskOperatorRequest"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum TaskOperatorRequest"},
      {R"({"taskTitle":"x"})", "missing field `action`"},
      {R"([])", "missing field `action`"},
      {R"({"action":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"action":"Create","taskTitle":"x"})",
       "unknown variant `Create`, expected one of `create`, `search`, `manifest`, `estimate`, `spawn`, `message`, "
       "`wait`, `list`, `inspect`, `close`"},
      {R"({"action":"create"})", "missing field `taskTitle`"},
      {R"({"action":"create","taskTitle":null})", "invalid type: unit value, expected a string"},
      {R"({"action":"create","taskTitle":"x","involvedParticipants":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"action":"manifest"})", "missing field `tasks`"},
      {R"({"action":"manifest","tasks":[{"taskId":"a","title":"t","dependencies":[],"writeScope":[],"risk":"low","estimatedInputTokens":1,"estimatedOutputTokens":1}]})",
       "missing field `summary`"},
      {R"({"action":"manifest","tasks":[["a","t","s",[],[],"HIGH",1,1]]})",
       "unknown variant `HIGH`, expected one of `read_only`, `low`, `medium`, `high`"},
      {R"({"action":"manifest","tasks":[["a","t","s",[],[],4,1,1]]})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"action":"manifest","tasks":[["a","t","s",[],[],"low",1]]})",
       "invalid length 7, expected struct TaskManifestTask with 8 elements"},
      {R"({"action":"manifest","tasks":{}})", "invalid type: map, expected a sequence"},
      {R"({"action":"estimate","estimatedInputTokens":1000})", "missing field `estimatedOutputTokens`"},
      {R"({"action":"estimate","estimatedInputTokens":1.5,"estimatedOutputTokens":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"action":"estimate","estimatedInputTokens":-3,"estimatedOutputTokens":1})",
       "invalid value: integer `-3`, expected u64"},
      {R"({"action":"spawn","message":"m"})", "missing field `taskName`"},
      {R"({"action":"spawn","taskName":"a","message":"m","writeScope":null})",
       "invalid type: unit value, expected a sequence"},
      {R"({"action":"message","message":"m"})", "missing field `target`"},
      {R"({"action":"inspect"})", "missing field `sessionId`"},
      {R"(["wait"])", "invalid length 0, expected struct TaskWaitRequest with 1 element"},
      {R"(["wait", 1, 2])", "invalid length 2, expected fewer elements in array"},
      {R"(["create"])", "invalid length 2, expected struct TaskCreateRequest with 6 elements"},
      {R"(["spawn", "a", null, "m"])", "invalid length 3, expected struct TaskSpawnRequest with 5 elements"},
      {R"(["estimate", 1])", "invalid length 1, expected struct TaskEstimateRequest with 2 elements"},
  };
  // The input is printed with a mismatch, since the loop would otherwise not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.error) << c.input;
}

TEST(TaskOperatorReader, WhatTheAcceptedFormsRead) {
  auto read = [](const char* text) { return read_task_operator_request(nlohmann::json::parse(text)); };

  // Comparing the value variants checks both which kind of request was read and its fields. The
  // unknown key "extra" is ignored.
  EXPECT_EQ(
      read(R"({"action":"create","taskTitle":"x","extra":1})").value,
      (TaskOperatorRequest{TaskCreateRequest{std::nullopt, std::nullopt, "x", std::nullopt, std::nullopt, {}}}.value));
  EXPECT_EQ(read(R"({"action":"search"})").value, (TaskOperatorRequest{TaskSearchRequest{}}.value));
  EXPECT_EQ(read(R"({"action":"close"})").value, (TaskOperatorRequest{TaskCloseRequest{}}.value));
  // The reader accepts an empty task list. Refusing it is left to the tool's own manifest
  // validation.
  EXPECT_EQ(read(R"({"action":"manifest","tasks":[]})").value, (TaskOperatorRequest{TaskManifestRequest{}}.value));
  EXPECT_EQ(read(R"({"action":"wait"})").value, (TaskOperatorRequest{TaskWaitRequest{}}.value));
  // For this field null means the same as leaving it out, unlike writeScope in the failing spawn
  // case.
  EXPECT_EQ(read(R"({"action":"wait","timeoutMs":null})").value, (TaskOperatorRequest{TaskWaitRequest{}}.value));
  EXPECT_EQ(read(R"(["wait", 500])").value, (TaskOperatorRequest{TaskWaitRequest{500}}.value));
  // The action key may come after the fields it governs. The number is the largest 64-bit unsigned
  // value, which would lose digits if it passed through a double.
  EXPECT_EQ(read(R"({"timeoutMs":18446744073709551615,"action":"wait"})").value,
            (TaskOperatorRequest{TaskWaitRequest{18446744073709551615ull}}.value));
  EXPECT_EQ(read(R"({"action":"spawn","taskName":"a","message":"m"})").value,
            (TaskOperatorRequest{TaskSpawnRequest{"a", std::nullopt, "m", std::nullopt, {}}}.value));
  // In array form the trailing writeScope may be left out, but the value before it may not. This
  // has four values after the name, and the failing case has three.
  EXPECT_EQ(read(R"(["spawn","a",null,"m","none"])").value,
            (TaskOperatorRequest{TaskSpawnRequest{"a", std::nullopt, "m", "none", {}}}.value));
  EXPECT_EQ(read(R"(["search"])").value, (TaskOperatorRequest{TaskSearchRequest{}}.value));
  EXPECT_EQ(
      read(R"(["create", null, null, "t"])").value,
      (TaskOperatorRequest{TaskCreateRequest{std::nullopt, std::nullopt, "t", std::nullopt, std::nullopt, {}}}.value));

  // Risk by name, by position and as a one-key object.
  auto manifest = read(R"({"action":"manifest","tasks":[
      {"taskId":"a","title":"A","summary":"s","dependencies":["b"],"writeScope":["src"],"risk":2,
       "estimatedInputTokens":10,"estimatedOutputTokens":20},
      ["b","B","s",[],[],{"high":null},1,2],
      ["c","C","s",[],[],"read_only",0,0]]})");
  // Refers into the named manifest above, which therefore has to stay alive while the tasks are
  // checked.
  const auto& tasks = std::get<TaskManifestRequest>(manifest.value).tasks;
  ASSERT_EQ(tasks.size(), 3u);
  // Position 2 counts from zero through read_only, low, medium, high, so it gives Medium. That is
  // also why 4 is out of range in the failing cases.
  EXPECT_EQ(tasks[0], (TaskManifestTask{"a", "A", "s", {"b"}, {"src"}, TaskRisk::Medium, 10, 20}));
  EXPECT_EQ(tasks[1].risk, TaskRisk::High);
  EXPECT_EQ(tasks[2].risk, TaskRisk::ReadOnly);
}

TEST(TaskOperatorWriters, OmissionAndNullRules) {
  // Nothing optional is set. Message and target are still written as null, while backgroundSession
  // is left out completely.
  TaskOperatorRuntimeResponse empty{"list", std::nullopt, std::nullopt, {}, std::nullopt};
  EXPECT_EQ(core::json::to_text(task_operator::to_json_value(empty)),
            R"({"message":null,"status":"list","target":null,"tasks":[]})");

  // The two tasks differ on purpose: the first has no parent and no summary, the second has both.
  // A missing parent drops its key, but a missing summary is written as null.
  TaskOperatorRuntimeResponse full{
      "running",
      "m",
      "/root/a",
      {{"/root/a", std::nullopt, "A", "running", std::nullopt, {"src"}}, {"task_1", "task_0", "T", "open", "ok", {}}},
      TaskOperatorBackgroundSession{"s1", "t1", "Title", "running"}};
  EXPECT_EQ(
      core::json::to_text(task_operator::to_json_value(full)),
      R"({"backgroundSession":{"sessionId":"s1","status":"running","title":"Title","turnId":"t1"},)"
      R"("message":"m","status":"running","target":"/root/a","tasks":[)"
      R"({"path":"/root/a","status":"running","summary":null,"title":"A","writeScope":["src"]},)"
      R"({"parentTaskId":"task_0","path":"task_1","status":"open","summary":"ok","title":"T","writeScope":[]}]})");

  // The compact form keeps the order sessionId, turnId, title, status, whereas the general writer
  // sorts its keys. A missing turn id is omitted, and quotes in the title are escaped so that the
  // text remains valid JSON.
  EXPECT_EQ(task_operator::compact_text({"s1", std::nullopt, "Title \"x\"", "running"}),
            R"({"sessionId":"s1","title":"Title \"x\"","status":"running"})");
  EXPECT_EQ(task_operator::compact_text({"s1", "t9", "T", "done"}),
            R"({"sessionId":"s1","turnId":"t9","title":"T","status":"done"})");

  // Risk is written by name, although the reader also takes a position or a one-key object.
  EXPECT_EQ(core::json::to_text(
                task_operator::to_json_value(TaskManifestTask{"a", "A", "s", {}, {"x"}, TaskRisk::ReadOnly, 1, 2})),
            R"({"dependencies":[],"estimatedInputTokens":1,"estimatedOutputTokens":2,"risk":"read_only",)"
            R"("summary":"s","taskId":"a","title":"A","writeScope":["x"]})");
  // The values are given as input, output and cost but come out sorted by key, so costMicrounits
  // is first.
  EXPECT_EQ(core::json::to_text(task_operator::to_json_value(TaskEstimate{1, 2, 3})),
            R"({"costMicrounits":3,"inputTokens":1,"outputTokens":2})");
}

}  // namespace
}  // namespace tamsu::tools

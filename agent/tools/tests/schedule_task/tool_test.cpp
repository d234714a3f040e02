// schedule_task: reading the request, the order of the checks, the request
// handed to the host and the result made from its answer.

#include <gtest/gtest.h>

#include "host_callbacks.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/tools/schedule_task/tool.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::error_of;
using testing::host_callback;
using testing::run_tool;
using testing::text_of;

// A complete request that passes the checks on its fields; the optional timezone and toolPayload
// are left out so that their defaults can be tested.
nlohmann::json daily_request() {
  return {{"title", "Check disk"},
          {"prompt", "df -h"},
          {"schedule", {{"kind", "daily"}, {"time", "09:00"}}},
          {"targetRuntime", "localRequired"}};
}

class ScheduleTask : public ::testing::Test {
 protected:
  // The callback reaches requests and answer through the fixture, so the context must not outlive
  // it. The answer is read at each call, which lets a test change it between two runs with the
  // same context.
  ToolContext connected() {
    ToolContext ctx;
    ctx.scheduled_tasks_runtime =
        host_callback<ScheduleTaskRequest, ScheduleTaskResponse>([this](ScheduleTaskRequest r) {
          requests.push_back(r);
          return answer;
        });
    return ctx;
  }
  std::string fails(nlohmann::json args, const ToolContext& ctx) {
    return error_of([&] { run_tool(tool, std::move(args), ctx); });
  }

  ScheduleTaskTool tool;
  std::vector<ScheduleTaskRequest> requests;
  // The title differs from the one in the request, so a result built from the request instead of
  // the host's answer would be noticed. The last field, next_run_at, starts out unset.
  ScheduleTaskResponse answer{"job-1", "Disk check", "scheduled", "localRequired", std::nullopt};
};

TEST_F(ScheduleTask, ChecksInOrder) {
  auto with = [](const char* key, nlohmann::json value) {
    auto r = daily_request();
    r[key] = std::move(value);
    return r;
  };
  // Every case runs without a host connection. The reading errors and the blank title or prompt
  // must therefore be reported before the missing connection, which only the last, valid request
  // reaches.
  ToolContext none;
  struct Case {
    nlohmann::json input;
    std::string error;
  };
  // The schedule's kind decides which field is required: daily needs time, once needs at. A wrong
  // string for targetRuntime is an unknown variant, while a number is an invalid type.
  const Case cases[] = {
      {with("schedule", {{"kind", "daily"}}), "Invalid schedule_task parameters: missing field `time`"},
      {with("schedule", {{"kind", "weekly"}, {"time", "09:00"}}),
       "Invalid schedule_task parameters: unknown variant `weekly`, expected one of `once`, `daily`"},
      {with("schedule", {{"kind", "once"}}), "Invalid schedule_task parameters: missing field `at`"},
      {with("targetRuntime", "mac"),
       "Invalid schedule_task parameters: unknown variant `mac`, expected one of `cloud`, `localRequired`"},
      {with("targetRuntime", 0),
       "Invalid schedule_task parameters: invalid type: integer `0`, expected enum ScheduleTaskTargetRuntime"},
      {with("title", "   "), "schedule_task requires non-empty title and prompt"},
      {with("prompt", ""), "schedule_task requires non-empty title and prompt"},
      {daily_request(), "schedule_task is unavailable because Cloud scheduled tasks are not connected in this session"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.input, none), "Tool error: " + c.error) << c.input.dump();
}

TEST_F(ScheduleTask, HandsTheRequestOnAndReportsTheAnswer) {
  auto ctx = connected();
  auto input = daily_request();
  input["unlisted"] = true;
  // The outer blanks must reach the host as written: the check for an empty title looks for blank
  // text but does not trim what is handed on.
  input["title"] = " Check disk ";
  auto result = run_tool(tool, input, ctx);
  ASSERT_EQ(requests.size(), 1u);
  // The absent timezone becomes std::nullopt and the absent toolPayload a JSON null; the unlisted
  // key leaves no trace.
  EXPECT_EQ(requests[0], (ScheduleTaskRequest{" Check disk ",
                                              "df -h",
                                              {ScheduleTaskSchedule::Daily{"09:00", std::nullopt}},
                                              ScheduleTaskTargetRuntime::LocalRequired,
                                              nullptr}));
  // The title comes from the answer, and "next run pending" stands in for the unset next_run_at.
  EXPECT_EQ(text_of(result), "Scheduled Cloud task: Disk check (next run pending)");
  EXPECT_EQ(
      core::json::to_text(*result.details),
      R"({"action":"schedule_task","nextRunAt":null,"status":"scheduled","targetRuntime":"localRequired","taskId":"job-1","title":"Disk check"})");

  // The context built above sees this change, because its callback reads the fixture's member when
  // it is called.
  answer.next_run_at = "2025-03-01T09:00:00Z";
  // Here targetRuntime is given as an object with the variant as its key and null as its value. It
  // must be read like the plain string, as the "cloud" written back below shows.
  auto once = run_tool(tool,
                       {{"title", "t"},
                        {"prompt", "p"},
                        {"schedule", {{"at", "2025-03-01T09:00:00Z"}, {"kind", "once"}}},
                        {"targetRuntime", {{"cloud", nullptr}}},
                        {"toolPayload", {{"requiresLocalMac", false}}}},
                       ctx);
  EXPECT_EQ(text_of(once), "Scheduled Cloud task: Disk check (2025-03-01T09:00:00Z)");
  // The request text keeps a fixed field order with title first, unlike the details above, whose
  // keys are in alphabetical order. Index 1 is the second run, and index 0 still holds the first.
  EXPECT_EQ(
      schedule_task::to_json_text(requests.at(1)),
      R"({"title":"t","prompt":"p","schedule":{"kind":"once","at":"2025-03-01T09:00:00Z"},"targetRuntime":"cloud","toolPayload":{"requiresLocalMac":false}})");
  EXPECT_EQ(
      schedule_task::to_json_text(requests.at(0)),
      R"({"title":" Check disk ","prompt":"df -h","schedule":{"kind":"daily","time":"09:00","timezone":null},"targetRuntime":"localRequired","toolPayload":null})");
}

// Requests may also come as arrays with the fields in order. The schedule array holds the kind,
// the time and the timezone, and the missing fifth element leaves the payload null.
TEST(ScheduleTaskRecords, PositionalFormsAndTheAnswer) {
  auto request = schedule_task::read_schedule_task_request(
      core::json::parse(R"(["t","p",["daily","07:30","Europe/Oslo"],"cloud"])"));
  EXPECT_EQ(request.schedule, (ScheduleTaskSchedule{ScheduleTaskSchedule::Daily{"07:30", "Europe/Oslo"}}));
  EXPECT_TRUE(request.tool_payload.is_null());

  // In an answer targetRuntime is free text, so "anything" is accepted, whereas a request takes
  // just the two known names.
  auto answer = schedule_task::read_schedule_task_response(
      core::json::parse(R"({"taskId":"j","title":"T","status":"s","targetRuntime":"anything","nextRunAt":null})"));
  EXPECT_EQ(answer, (ScheduleTaskResponse{"j", "T", "s", "anything", std::nullopt}));
  try {
    // Leaving out targetRuntime must throw; FAIL on the next line catches a read that returns
    // normally.
    schedule_task::read_schedule_task_response(core::json::parse(R"({"taskId":"j","title":"T","status":"s"})"));
    FAIL();
  } catch (const core::json::ReadError& e) {
    EXPECT_EQ(e.message(), "missing field `targetRuntime`");
  }
}

TEST(ScheduleTaskRecords, Identity) {
  ScheduleTaskTool tool;
  EXPECT_EQ(tool.metadata(), (ToolMetadata{false, ToolRiskLevel::Medium, ToolLayer::Operator}));
  EXPECT_FALSE(tool.allows_shared_requests());
  auto schema = tool.parameters_schema();
  // One alternative for each kind of schedule, once and daily.
  EXPECT_EQ(schema.at("properties").at("schedule").at("oneOf").size(), 2u);
  // Without a "type" entry the schema does not restrict which kind of JSON value the payload may
  // be.
  EXPECT_FALSE(schema.at("properties").at("toolPayload").contains("type"));
}

}  // namespace
}  // namespace tamsu::tools

/*
 * Lets an agent create one-shot or daily jobs by passing a checked request to a callback that the
 * session supplies. The schema describes the JSON arguments; execute reads them into a
 * ScheduleTaskRequest, rejects blank text and awaits the callback. Nothing is stored or timed
 * here, so without a callback the call fails. The answer is returned both as a line of text and as
 * JSON details.
 */
#include "tamsu/tools/schedule_task/tool.hpp"

#include "host_call.hpp"
#include "json_fields.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tools::schedule_task {

using core::TamsuError;

std::string_view ScheduleTaskTool::name() const { return "schedule_task"; }

std::string_view ScheduleTaskTool::description() const {
  return "Cloud-backed scheduled task tool for user-visible one-shot or daily agent work. Use this whenever the user "
         "asks to schedule, remind, check later, run every day, or do work at a future time. Interpret unqualified "
         "times like '13:30' or 'today at 12:00' in the user's local Desktop timezone; only use UTC when the user "
         "explicitly says UTC/GMT. Choose targetRuntime='localRequired' when the task needs this Mac or local files, "
         "disk usage, Downloads, screenshots, local apps, local credentials, or local filesystem access. Choose "
         "targetRuntime='cloud' for work that can run without the Desktop app, including web search, communication, "
         "reminders, cloud-only reasoning, and remote API work. Do not use bash, at, cron, launchd, or local shell "
         "scheduling for user-visible scheduled work; create the Cloud-backed task here so it appears in the Tasks "
         "panel.";
}

nlohmann::json ScheduleTaskTool::parameters_schema() const {
  // The const value of kind tells the two schedule shapes apart. Since both forbid additional
  // properties, an object with kind once and a time field matches neither branch of the oneOf.
  nlohmann::json once = {
      {"type", "object"},
      {"properties",
       {{"kind", {{"type", "string"}, {"const", "once"}}},
        {"at", {{"type", "string"}, {"description", "RFC3339 timestamp for one-shot schedules."}}}}},
      {"required", {"kind", "at"}},
      {"additionalProperties", false},
  };
  // timezone is described but not required, so kind daily with time 09:00 is already a complete
  // schedule.
  nlohmann::json daily = {
      {"type", "object"},
      {"properties",
       {{"kind", {{"type", "string"}, {"const", "daily"}}},
        {"time", {{"type", "string"}, {"description", "HH:MM 24-hour time."}}},
        {"timezone",
         {{"type", "string"},
          {"description",
           "Timezone for the daily wall-clock time. Omit or use local for normal user requests; use UTC only when the "
           "user explicitly says UTC/GMT."}}}}},
      {"required", {"kind", "time"}},
      {"additionalProperties", false},
  };
  // toolPayload carries no type, so this schema lets it be any JSON value; it is also the one
  // property that may be left out.
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"title", "prompt", "schedule", "targetRuntime"}},
      {"properties",
       {
           {"title", {{"type", "string"}, {"description", "Short user-facing job title, e.g. 'Check disk usage'."}}},
           {"prompt",
            {{"type", "string"},
             {"description",
              "Full instruction to run when the schedule fires. Include what result should be saved or reported."}}},
           {"schedule", {{"oneOf", {std::move(once), std::move(daily)}}}},
           {"targetRuntime",
            {{"type", "string"},
             {"enum", {"cloud", "localRequired"}},
             {"description",
              "Use localRequired for Mac/local filesystem/app work; use cloud for web, communication, reminders, or "
              "cloud-only work."}}},
           {"toolPayload",
            {{"description",
              "Optional structured payload for the eventual runner. Include requiresLocalMac=true when targetRuntime "
              "is localRequired."}}},
       }},
  };
}

ToolMetadata ScheduleTaskTool::metadata() const { return {false, ToolRiskLevel::Medium, ToolLayer::Operator}; }

asio::awaitable<ToolResult> ScheduleTaskTool::execute(nlohmann::json args, const ToolContext& ctx,
                                                      core::CancellationToken /*cancel*/) const {
  ScheduleTaskRequest request;
  // A ReadError is rethrown as a tool error, which keeps the reader's message and adds the name of
  // the tool.
  try {
    request = read_schedule_task_request(core::json::Value::from_tree(args));
  } catch (const core::json::ReadError& e) {
    throw TamsuError::tool("Invalid schedule_task parameters: " + e.message());
  }
  // Trimming serves this test alone: a title of three spaces is refused, while real text with
  // spaces around it is passed on unchanged.
  if (core::text::trim(request.title).empty() || core::text::trim(request.prompt).empty()) {
    throw TamsuError::tool("schedule_task requires non-empty title and prompt");
  }
  // ctx is const, so the callback is copied to a local that can be moved into the call. Testing it
  // after the arguments means bad input is reported even in a session that has no scheduler.
  auto callback = ctx.scheduled_tasks_runtime;
  if (!callback) {
    throw TamsuError::tool(
        "schedule_task is unavailable because Cloud scheduled tasks are not connected in this session");
  }
  // request is moved away here, so the text and details below must read from answer.
  ScheduleTaskResponse answer = co_await detail::call_host(std::move(callback), std::move(request));
  std::string text =
      "Scheduled Cloud task: " + answer.title + " (" + answer.next_run_at.value_or("next run pending") + ")";
  // nextRunAt is a key in the details whether or not a time is known; the text says "next run
  // pending" when there is none.
  nlohmann::json details = {{"action", "schedule_task"},
                            {"status", answer.status},
                            {"taskId", answer.task_id},
                            {"title", answer.title},
                            {"targetRuntime", answer.target_runtime},
                            {"nextRunAt", detail::or_null(answer.next_run_at)}};
  co_return text_result_with(std::move(text), std::move(details));
}

}  // namespace tamsu::tools::schedule_task

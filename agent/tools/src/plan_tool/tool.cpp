/*
 * Checks a complete task plan and returns it in structured form. The execute method has
 * read_update_plan_input turn the arguments into typed fields, then applies the rules on content:
 * at least one step, no blank step, a known status and at most one step in progress. Nothing is
 * stored or merged between calls, so each call must carry the whole plan, and the accepted plan
 * leaves through the result's details.
 */
#include "tamsu/tools/plan_tool/tool.hpp"

#include "json_fields.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tools::plan_tool {

using core::TamsuError;
namespace json = core::json;

namespace {

// The status is read as free text here, so an unknown word passes this stage and is refused by
// execute, whose message names it.
PlanItem read_plan_item(const json::Value& v) {
  PlanItem item;
  json::read_struct(v, "PlanItem",
                    {{"step", json::Required, [&](const json::Value& x) { item.step = json::read_string(x); }},
                     {"status", json::Required, [&](const json::Value& x) { item.status = json::read_string(x); }}},
                    {.positional = true});
  return item;
}

}  // namespace

// Of the four fields, plan alone must be present. Each of its elements goes through
// read_plan_item, and a wrong shape at either level leaves as a ReadError for execute to
// translate.
UpdatePlanInput read_update_plan_input(const nlohmann::json& args) {
  json::Value v = json::Value::from_tree(args);
  UpdatePlanInput in;
  auto optional_text = [](const json::Value& x) { return json::read_optional(x, json::read_string); };
  json::read_struct(
      v, "UpdatePlanInput",
      {
          {"explanation", json::Defaulted, [&](const json::Value& x) { in.explanation = optional_text(x); }},
          {"taskTitle", json::Defaulted, [&](const json::Value& x) { in.task_title = optional_text(x); }},
          {"involvedParticipants", json::Defaulted,
           [&](const json::Value& x) { in.involved_participants = json::read_string_list(x); }},
          {"plan", json::Required, [&](const json::Value& x) { in.plan = json::read_seq(x, read_plan_item); }},
      },
      {.positional = true});
  return in;
}

std::string_view UpdatePlanTool::name() const { return "update_plan"; }

std::string_view UpdatePlanTool::description() const {
  return "Planning tool for the visible task plan. Use when work has multiple steps or status changes. Include "
         "taskTitle as a concise 5-10 word, user-facing name for the overall task when the work is long-running or "
         "multi-step. Input is the complete current plan with one optional in_progress step. Side effect: updates "
         "the plan event only; safe to retry by resending the full current plan.";
}

// The schema describes shape only. The rules about an empty plan, blank step text and a second
// in_progress step are not expressed in it and rest on execute.
nlohmann::json UpdatePlanTool::parameters_schema() const {
  // A brace list becomes a JSON object only if each element is a pair that starts with a string.
  // So {"step", "status"} is an array of two strings, while {{"type", "string"}} is an object with
  // one key; dropping the inner braces would silently change the schema.
  nlohmann::json step = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"step", "status"}},
      {"properties",
       {{"step", {{"type", "string"}, {"description", "Concise step description."}}},
        {"status",
         {{"type", "string"},
          {"enum", {"pending", "in_progress", "completed"}},
          {"description", "Current status for this step."}}}}},
  };
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"plan"}},
      {"properties",
       {
           {"explanation", {{"type", "string"}, {"description", "Optional short note explaining the plan update."}}},
           {"taskTitle",
            {{"type", "string"},
             {"description",
              "Optional concise 5-10 words user-facing title for the overall task shown in task panels; generate one "
              "for long-running or multi-step work."}}},
           {"involvedParticipants",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"description",
              "Display names of the people or agents who need to be involved in this task. Include this for shared "
              "or multi-user tasks."}}},
           {"plan",
            {{"type", "array"},
             {"items", std::move(step)},
             {"description", "Plan steps with status pending, in_progress, or completed."}}},
       }},
  };
}

ToolMetadata UpdatePlanTool::metadata() const { return {false, ToolRiskLevel::Low, ToolLayer::Planning}; }

asio::awaitable<ToolResult> UpdatePlanTool::execute(nlohmann::json args, const ToolContext& /*ctx*/,
                                                    core::CancellationToken /*cancel*/) const {
  UpdatePlanInput input;
  try {
    input = read_update_plan_input(args);
  } catch (const json::ReadError& e) {
    throw TamsuError::tool("Invalid update_plan parameters: " + e.message());
  }
  if (input.plan.empty()) throw TamsuError::tool("Plan must contain at least one step");
  std::size_t in_progress = 0;
  nlohmann::json plan = nlohmann::json::array();
  for (const auto& item : input.plan) {
    // Trimmed for the test only: a step of just spaces is refused, but an accepted step keeps its
    // surrounding spaces in the result.
    if (core::text::trim(item.step).empty()) throw TamsuError::tool("Plan step cannot be empty");
    // The comparison is exact, so "Pending" or "pending " is refused. These three words have to
    // match the schema's enum.
    if (item.status != "pending" && item.status != "in_progress" && item.status != "completed") {
      throw TamsuError::tool("Invalid plan status `" + item.status + "`; expected pending, in_progress, or completed");
    }
    if (item.status == "in_progress") ++in_progress;
    plan.push_back({{"step", item.step}, {"status", item.status}});
  }
  // Tested after the loop, so a bad step or status is reported first. Zero is allowed, as in a
  // plan that is all pending or all completed; two such steps bring the counter to 2 and throw.
  if (in_progress > 1) throw TamsuError::tool("At most one plan step can be in_progress");
  // The result text is a constant, so the plan itself reaches the caller only through these
  // details. The or_null calls keep explanation and taskTitle present as null when they were not
  // given.
  nlohmann::json details = {{"explanation", detail::or_null(input.explanation)},
                            {"taskTitle", detail::or_null(input.task_title)},
                            {"involvedParticipants", input.involved_participants},
                            {"plan", std::move(plan)}};
  co_return text_result_with("Plan updated", std::move(details));
}

}  // namespace tamsu::tools::plan_tool

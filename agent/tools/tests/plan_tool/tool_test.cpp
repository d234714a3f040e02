// update_plan: the checks in their order and the plan returned in the details.

#include <gtest/gtest.h>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/tools/plan_tool/tool.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::error_of;
using testing::run_tool;
using testing::text_of;

// The nested braces become a JSON object because each inner pair starts with a string.
nlohmann::json step(const char* text, const char* status) { return {{"step", text}, {"status", status}}; }

TEST(UpdatePlan, ChecksInOrder) {
  UpdatePlanTool tool;
  ToolContext ctx;
  struct Case {
    nlohmann::json input;
    std::string error;
  };
  // Steps are checked one after the other, and the number of in_progress steps only after that. In
  // the second row the bad status of step one wins over the blank step two; in the third, the
  // blank step wins over three steps in progress. A status must match exactly, so a capital letter
  // or a trailing blank is refused. The last row has two elements but reports length 3: that is
  // the zero-based place of plan, the first position without a default.
  const Case cases[] = {
      {{{"plan", nlohmann::json::array()}}, "Plan must contain at least one step"},
      {{{"plan", {step("a", "done"), step(" ", "pending")}}},
       "Invalid plan status `done`; expected pending, in_progress, or completed"},
      {{{"plan", {step(" ", "in_progress"), step("b", "in_progress"), step("c", "in_progress")}}},
       "Plan step cannot be empty"},
      {{{"plan", {step("a", "In_progress")}}},
       "Invalid plan status `In_progress`; expected pending, in_progress, or completed"},
      {{{"plan", {step("a", "pending ")}}},
       "Invalid plan status `pending `; expected pending, in_progress, or completed"},
      {{{"plan", {step("a", "in_progress"), step("b", "in_progress")}}}, "At most one plan step can be in_progress"},
      {{{"plan", {step("a", "completed"), step("b", "completed"), step("c", "completed")}}}, ""},
      {{{"plan", {step("a", "pending")}}, {"involvedParticipants", nullptr}},
       "Invalid update_plan parameters: invalid type: unit value, expected a sequence"},
      {nlohmann::json::object(), "Invalid update_plan parameters: missing field `plan`"},
      {{{"plan", {{{"step", "a"}}}}}, "Invalid update_plan parameters: missing field `status`"},
      {nlohmann::json::array({"e", "t"}),
       "Invalid update_plan parameters: invalid length 3, expected struct UpdatePlanInput with 4 elements"},
  };
  for (const auto& c : cases) {
    // error_of returns an empty string when nothing is thrown, so a row with an empty error
    // expects success.
    EXPECT_EQ(error_of([&] { run_tool(tool, c.input, ctx); }), c.error.empty() ? "" : "Tool error: " + c.error)
        << c.input.dump();
  }
}

TEST(UpdatePlan, PlanInTheDetails) {
  UpdatePlanTool tool;
  ToolContext ctx;
  // The second step is a plain array, read by position as step and then status. The first keeps
  // its outer blanks: blank text is refused, but accepted text is not trimmed.
  auto result = run_tool(tool, {{"plan", {step("  spaced  ", "in_progress"), {"b", "pending"}}}}, ctx);
  EXPECT_EQ(text_of(result), "Plan updated");
  // Comparing the text also pins down that omitted fields are written out, as null or as an empty
  // list, and that the keys come in alphabetical order.
  EXPECT_EQ(core::json::to_text(*result.details),
            R"({"explanation":null,"involvedParticipants":[],"plan":[{"status":"in_progress","step":"  spaced  "},)"
            R"({"status":"pending","step":"b"}],"taskTitle":null})");

  // The whole input may be an array too, in the order explanation, task title, participants, plan.
  auto positional = run_tool(tool, nlohmann::json::array({"why", nullptr, {"Ann"}, {step("a", "completed")}}), ctx);
  EXPECT_EQ(positional.details->at("explanation"), "why");
  EXPECT_EQ(positional.details->at("involvedParticipants"), nlohmann::json::array({"Ann"}));
  EXPECT_EQ(tool.metadata(), (ToolMetadata{false, ToolRiskLevel::Low, ToolLayer::Planning}));
  EXPECT_FALSE(tool.allows_shared_requests());
  // Rewording the description in a way that changes its length fails here, so this number has to
  // change along with it.
  EXPECT_EQ(tool.description().size(), 380u);
  EXPECT_EQ(tool.parameters_schema().at("properties").at("plan").at("items").at("required"),
            nlohmann::json::array({"step", "status"}));
}

}  // namespace
}  // namespace tamsu::tools

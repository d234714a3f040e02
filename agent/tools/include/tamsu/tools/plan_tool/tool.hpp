#pragma once
// update_plan: the model sends the complete current plan of its work; the
// tool checks it and returns it as the result's details. Nothing is stored:
// front ends read the plan from the call itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::plan_tool {

struct PlanItem {
  std::string step;
  // "pending", "in_progress" or "completed"; the tool checks it.
  std::string status;
  bool operator==(const PlanItem&) const = default;
};

struct UpdatePlanInput {
  std::optional<std::string> explanation;
  std::optional<std::string> task_title;
  std::vector<std::string> involved_participants;
  std::vector<PlanItem> plan;
  bool operator==(const UpdatePlanInput&) const = default;
};

// Keys "explanation", "taskTitle", "involvedParticipants", "plan", or an
// array in that order. Throws core::json::ReadError.
UpdatePlanInput read_update_plan_input(const nlohmann::json& args);

class UpdatePlanTool final : public Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  ToolMetadata metadata() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

}  // namespace tamsu::tools::plan_tool

namespace tamsu::tools {
using plan_tool::UpdatePlanTool;
}

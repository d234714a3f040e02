#pragma once
// schedule_task: a user-visible scheduled task that runs later in the cloud
// or on this machine, once or daily. The tool keeps no schedule: it checks
// the input and hands it to the host's scheduled-tasks callback, which
// normalises the times and creates the task.

#include <string_view>

#include "tamsu/tools/schedule_task/models.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::schedule_task {

class ScheduleTaskTool final : public Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  ToolMetadata metadata() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

}  // namespace tamsu::tools::schedule_task

namespace tamsu::tools {
using schedule_task::ScheduleTaskTool;
}

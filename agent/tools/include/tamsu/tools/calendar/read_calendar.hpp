#pragma once
// read_calendar: one page of the requester's saved calendar events, read
// through the host's calendar callback.

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::calendar {

class ReadCalendarTool final : public Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

}  // namespace tamsu::tools::calendar

namespace tamsu::tools {
using calendar::ReadCalendarTool;
}

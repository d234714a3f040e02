#pragma once
// browser_fetch: reads a page the way a real browser renders it, through a
// local Chrome-family browser in headless mode with a throw-away profile.

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::browser_fetch {

class BrowserFetchTool final : public Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

}  // namespace tamsu::tools::browser_fetch

namespace tamsu::tools {
using browser_fetch::BrowserFetchTool;
}

#pragma once
// web_search: searches the public web through the DuckDuckGo HTML page and
// answers with a numbered summary and markdown links; answers are cached.

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::web_search {

class WebSearchTool final : public Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  bool allows_shared_requests() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

}  // namespace tamsu::tools::web_search

namespace tamsu::tools {
using web_search::WebSearchTool;
}

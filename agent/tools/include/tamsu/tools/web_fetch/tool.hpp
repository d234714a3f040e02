#pragma once
// web_fetch: reads one web page over HTTP(S) without a browser and returns
// its main text in the fetch output frame with a citation line.

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::web_fetch {

class WebFetchTool final : public Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  bool allows_shared_requests() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

}  // namespace tamsu::tools::web_fetch

namespace tamsu::tools {
using web_fetch::WebFetchTool;
}

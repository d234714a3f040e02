#pragma once
// web_fetch: reads one web page over HTTP(S) without a browser and returns
// its main text in the fetch output frame with a citation line.

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::web_fetch {

// The least time-out a call may ask for; a shorter one is raised to it.
inline constexpr double kShortestTimeoutSeconds = 1.0;

class WebFetchTool final : public Tool {
 public:
  // `shortest_timeout_seconds`: the least time-out a call gets (tests shorten it).
  explicit WebFetchTool(double shortest_timeout_seconds = kShortestTimeoutSeconds)
      : shortest_timeout_seconds_(shortest_timeout_seconds) {}

  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  bool allows_shared_requests() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;

 private:
  double shortest_timeout_seconds_;
};

}  // namespace tamsu::tools::web_fetch

namespace tamsu::tools {
using web_fetch::WebFetchTool;
}

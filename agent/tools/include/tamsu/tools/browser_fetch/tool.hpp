#pragma once
// browser_fetch: reads a page the way a real browser renders it, through a
// local Chrome-family browser in headless mode with a throw-away profile.

#include <chrono>

#include "tamsu/tools/browser_fetch/browser.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::browser_fetch {

class BrowserFetchTool final : public Tool {
 public:
  // `outer_wait_margin`: what the wait on the browser allows beyond the call's
  // time-out (tests shorten it).
  explicit BrowserFetchTool(std::chrono::milliseconds outer_wait_margin = browser::kOuterWaitMargin)
      : outer_wait_margin_(outer_wait_margin) {}

  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;

 private:
  std::chrono::milliseconds outer_wait_margin_;
};

}  // namespace tamsu::tools::browser_fetch

namespace tamsu::tools {
using browser_fetch::BrowserFetchTool;
}

#pragma once
// The shell tool: runs one command line with bash in the working directory
// and answers with its combined output. In safety mode only read-only
// commands run without approval, and every command runs in the sandbox.

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

class BashTool final : public Tool {
 public:
  std::string_view name() const override { return "bash"; }
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  ToolMetadata metadata() const override { return {false, ToolRiskLevel::High, ToolLayer::Execution}; }
  // read_only for a command the policy lets run without approval.
  ToolScheduling scheduling(const nlohmann::json& args, const ToolContext& ctx) const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

}  // namespace tamsu::tools

#pragma once
// Scripts the owner's running applications through JavaScript for
// Automation (osascript). Only in yolo mode; never for shared requests.
// Where osascript does not exist (anything but macOS) every call fails with
// "Could not start macOS application automation."

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

inline constexpr std::size_t kLocalAppMaxScriptBytes = 32768;
inline constexpr std::size_t kLocalAppMaxOutputBytes = 49152;

class LocalAppTool final : public Tool {
 public:
  // The program and the time limit can be replaced (tests use a fake).
  explicit LocalAppTool(std::filesystem::path osascript = "/usr/bin/osascript",
                        std::chrono::milliseconds time_limit = std::chrono::seconds(20))
      : osascript_(std::move(osascript)), time_limit_(time_limit) {}

  std::string_view name() const override { return "local_app"; }
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  ToolMetadata metadata() const override { return {false, ToolRiskLevel::High, ToolLayer::Execution}; }
  ToolScheduling scheduling(const nlohmann::json&, const ToolContext&) const override {
    return ToolScheduling::mutating_unknown();
  }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;

 private:
  std::filesystem::path osascript_;
  std::chrono::milliseconds time_limit_;
};

namespace local_app {

// The JXA program for the call's arguments. Throws core::TamsuError.
std::string script_for_request(const nlohmann::json& args);

// `text` as a JSON string literal: quotes, backslashes and control
// characters escaped, everything else as it is.
std::string json_string_literal(std::string_view text);

}  // namespace local_app

}  // namespace tamsu::tools

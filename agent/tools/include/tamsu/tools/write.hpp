#pragma once
// The write tool, and the workspace rule that every writing tool follows.

#include <filesystem>
#include <functional>
#include <string_view>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

// Outside yolo mode a write must land inside the working directory, judged on
// canonical paths (links and ".." resolved; a missing tail is judged by its
// nearest existing ancestor). Throws TamsuError: the Tool refusal
// "{label} is restricted to the workspace in safety mode: ...", or Io when a
// path cannot be canonicalised.
//
// The write and edit tools go further outside yolo mode: they refuse any path
// inside a .git folder of the workspace (git runs the programs its settings
// and hooks name), and reach the file from the workspace root without
// following links out of it, so a folder swapped for a link after this check
// cannot carry the write outside.
void ensure_write_allowed(const ToolContext& ctx, const std::filesystem::path& target, std::string_view label);

// `mutating_paths` with the resolved "path" argument, else `mutating_unknown`;
// the rule of write and edit.
ToolScheduling path_argument_scheduling(const nlohmann::json& args, const ToolContext& ctx);

// Replaces the file's content without ever leaving it half-written: a new
// file gets the usual 0666 less the umask, an existing one keeps its mode.
// Throws core::IoError.
void replace_file_content(const std::filesystem::path& path, std::string_view content);

// Called between the workspace check and the file system work of a write or
// edit; lets tests change the tree in that gap.
using AfterWriteCheck = std::function<void()>;

class WriteTool final : public Tool {
 public:
  explicit WriteTool(AfterWriteCheck after_check = {}) : after_check_(std::move(after_check)) {}
  std::string_view name() const override { return "write"; }
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  ToolMetadata metadata() const override { return {false, ToolRiskLevel::Medium, ToolLayer::Execution}; }
  ToolScheduling scheduling(const nlohmann::json& args, const ToolContext& ctx) const override {
    return path_argument_scheduling(args, ctx);
  }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;

 private:
  AfterWriteCheck after_check_;
};

}  // namespace tamsu::tools

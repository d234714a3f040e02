/*
 * Holds what tools have in common: fixed names for their enums and scheduling kinds, the
 * descriptor assembled from a tool's own accessors, and helpers that build text results and report
 * progress. The helpers keep no state between calls.
 */
#include "tamsu/tools/tool.hpp"

#include <nlohmann/json.hpp>

namespace tamsu::tools {

std::string_view risk_level_name(ToolRiskLevel level) {
  switch (level) {
    case ToolRiskLevel::ReadOnly: return "read_only";
    case ToolRiskLevel::Low: return "low";
    case ToolRiskLevel::Medium: return "medium";
    case ToolRiskLevel::High: return "high";
  }
  // Reached only by a value outside the listed enumerators, since each case returns.
  return "read_only";
}

std::string_view layer_name(ToolLayer layer) {
  switch (layer) {
    case ToolLayer::Observation: return "observation";
    case ToolLayer::Planning: return "planning";
    case ToolLayer::Operator: return "operator";
    case ToolLayer::Execution: return "execution";
    case ToolLayer::Reflection: return "reflection";
  }
  return "observation";
}

std::string_view scheduling_name(const ToolScheduling& scheduling) {
  // Goes by position in the variant: 0 and 1 have their own names and any later alternative
  // becomes mutating_unknown.
  switch (scheduling.value.index()) {
    case 0: return "read_only";
    case 1: return "mutating_paths";
    default: return "mutating_unknown";
  }
}

std::string_view execution_policy_name(ToolExecutionPolicy policy) {
  switch (policy) {
    case ToolExecutionPolicy::Safety: return "safety";
    case ToolExecutionPolicy::Yolo: return "yolo";
    case ToolExecutionPolicy::Shared: return "shared";
  }
  return "safety";
}

// Copies name and description into owned strings, so the descriptor does not depend on the storage
// behind the tool's views.
ToolDescriptor Tool::definition() const {
  return ToolDescriptor{std::string(name()), std::string(description()), parameters_schema(), metadata()};
}

ToolResult text_result_with(std::string text, core::json::OptionalTree details, bool is_error,
                            std::optional<std::filesystem::path> artifact_path) {
  ToolResult result;
  result.content.push_back(ContentBlock::Text{std::move(text)});
  result.details = std::move(details);
  result.artifact_path = std::move(artifact_path);
  result.is_error = is_error;
  return result;
}

void emit_progress_line(const ToolContext& ctx, std::string_view line) {
  // Without a progress callback the line is dropped. Otherwise text and newline go out in one
  // call.
  if (!ctx.progress) return;
  std::string chunk;
  chunk.reserve(line.size() + 1);
  chunk.append(line);
  chunk.push_back('\n');
  ctx.progress(chunk);
}

}  // namespace tamsu::tools

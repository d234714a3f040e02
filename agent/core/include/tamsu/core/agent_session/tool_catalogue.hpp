#pragma once
// The agent session's tool catalogue records.

#include <optional>
#include <string>
#include <vector>

namespace tamsu::core::agent_session {

// One entry of the tool catalogue; `label` is always a copy of the name.
struct ToolDefinitionEntry {
  std::string name;
  std::string label;
  std::optional<std::string> detail;
  bool operator==(const ToolDefinitionEntry&) const = default;
};

// The trimmed prompt snippet a registered tool brought.
struct ToolPromptSnippet {
  std::string tool_name;
  std::string text;
  bool operator==(const ToolPromptSnippet&) const = default;
};

// The non-blank prompt guideline lines of a registered tool, trimmed, in order.
struct ToolPromptGuideline {
  std::string tool_name;
  std::vector<std::string> lines;
  bool operator==(const ToolPromptGuideline&) const = default;
};

}  // namespace tamsu::core::agent_session

#pragma once
// Titles of tool calls, and the entry points through which the transcript
// reaches the call and result previews. Plain text; never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/types/content.hpp"

namespace tamsu::tui::tool_format {

// "Bash", "WebSearch", ... for the built-in tools; "Tool" for any other name.
std::string_view capitalize_tool_name(std::string_view tool_name);

// A leading `HOME` shown as "~" (the same rule as tool_preview::helpers::shorten_path).
std::string shorten_display_path(std::string_view path);

// "Name(detail)" or "Name": the main argument of the call, read from argument
// text that may still be streaming; a shell command shows its first real
// line with credentials hidden. Every control character shows as an escape.
std::string format_tool_call_title(std::string_view tool_name, std::string_view arguments);

// Forwarders to tool_preview::calls and tool_preview::results.
std::string format_tool_call_content(std::string_view tool_name, std::string_view arguments, bool expanded);
std::string format_tool_result_content(std::string_view tool_name,
                                       const std::vector<core::types::ContentBlock>& content,
                                       const std::optional<nlohmann::json>& details,
                                       const std::optional<std::string>& artifact_path, bool is_error, bool expanded);

}  // namespace tamsu::tui::tool_format

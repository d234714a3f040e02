#pragma once
// Bodies of tool-result blocks: a summary from the result's details (exit
// code, line range, counts, citation, duration) and a bounded preview of its
// text output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/types/content.hpp"

namespace tamsu::tui::tool_preview::results {

// The result lines joined with line feeds; never empty, never fails.
std::string format_tool_result_content(std::string_view tool_name,
                                       const std::vector<core::types::ContentBlock>& content,
                                       const std::optional<nlohmann::json>& details,
                                       const std::optional<std::string>& artifact_path, bool is_error, bool expanded);
// The same with borrowed details (null when there are none).
std::string format_tool_result_content(std::string_view tool_name,
                                       const std::vector<core::types::ContentBlock>& content,
                                       const nlohmann::json* details, const std::optional<std::string>& artifact_path,
                                       bool is_error, bool expanded);

// "N match(es)" / "N file(s)" and the default preview; the default preview
// alone without details.
std::vector<std::string> render_grep_result(const std::vector<core::types::ContentBlock>& content,
                                            const nlohmann::json* details, bool expanded);
std::vector<std::string> render_find_result(const std::vector<core::types::ContentBlock>& content,
                                            const nlohmann::json* details, bool expanded);
// The text output: 3 lines collapsed, 120 (first and last) expanded.
std::vector<std::string> render_default_result(const std::vector<core::types::ContentBlock>& content, bool expanded);

}  // namespace tamsu::tui::tool_preview::results

#pragma once
// Bodies of tool-call blocks, built from the call's argument text.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::tui::tool_preview::calls {

// The body lines joined with line feeds; empty when there is nothing to show.
// While the argument text does not parse yet it is shown raw (a shell call
// shows the command read so far). Never fails.
std::string format_tool_call_content(std::string_view tool_name, std::string_view arguments, bool expanded);

// The command's lines, credentials hidden as in the title.
std::vector<std::string> render_bash_call_body(const nlohmann::json& arguments, bool expanded);
std::vector<std::string> render_bash_call_body_from_command(std::string_view command, bool expanded);
// The count of edit blocks and the first three replacements.
std::vector<std::string> render_edit_call_body(const nlohmann::json& arguments);
// The first lines of the content being written.
std::vector<std::string> render_write_call_body(const nlohmann::json& arguments, bool expanded);

}  // namespace tamsu::tui::tool_preview::calls

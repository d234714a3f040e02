/*
 * Builds the text shown for a tool call from the tool's name and its raw argument text.
 * format_tool_call_content parses the arguments, picks a line builder by tool name and joins what
 * it returns; a tool without a builder gets its arguments as indented JSON. Text that does not
 * parse is returned unchanged, except for bash, whose command is scanned out of the raw text. An
 * empty string means there is nothing to show.
 */
#include "tamsu/tui/tool_preview/calls.hpp"

#include <fmt/format.h>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/tool_preview/helpers.hpp"
#include "tamsu/tui/tool_preview/reflection.hpp"
#include "tamsu/tui/tool_preview/task_operator.hpp"
#include "tool_preview/common.hpp"
#include "tool_preview/redact.hpp"

namespace tamsu::tui::tool_preview::calls {

using detail::join_lines;

// Takes the command as plain text so that parsed arguments and the raw scan share one path. A
// collapsed command of 10 lines gives 8 lines and a marker for the other 2.
std::vector<std::string> render_bash_call_body_from_command(std::string_view command, bool expanded) {
  std::vector<std::string> lines;
  if (core::text::is_blank(command)) return lines;
  const auto command_lines = detail::split_lines(command);
  const std::size_t limit = expanded ? 120 : 8;
  const std::size_t shown = std::min(command_lines.size(), limit);
  lines.reserve(shown + 1);
  for (std::size_t i = 0; i < shown; ++i) {
    // Redaction works on single lines, after tabs have become spaces; lines past the limit are
    // only counted, not copied.
    lines.push_back(detail::redact_shell_text(detail::tabs_to_spaces(command_lines[i])));
  }
  if (command_lines.size() > limit) lines.push_back(detail::more_lines_marker(command_lines.size() - limit, expanded));
  return lines;
}

std::vector<std::string> render_bash_call_body(const nlohmann::json& arguments, bool expanded) {
  return render_bash_call_body_from_command(detail::string_member(&arguments, "command").value_or(""), expanded);
}

// With 5 edits this gives the count, two rows for each of the first 3 and a marker for the other
// 2. A missing oldText or newText leaves its row with nothing after the sign.
std::vector<std::string> render_edit_call_body(const nlohmann::json& arguments) {
  std::vector<std::string> lines;
  const auto* edits = detail::member(&arguments, "edits");
  if (edits == nullptr || !edits->is_array()) return lines;
  lines.push_back(fmt::format("{} edit block(s)", edits->size()));
  for (std::size_t i = 0; i < edits->size() && i < 3; ++i) {
    const auto& edit = (*edits)[i];
    lines.push_back(fmt::format("{}. - {}", i + 1,
                                helpers::summarize_inline(detail::string_member(&edit, "oldText").value_or(""), 60)));
    lines.push_back(
        fmt::format("   + {}", helpers::summarize_inline(detail::string_member(&edit, "newText").value_or(""), 60)));
  }
  if (edits->size() > 3) lines.push_back(fmt::format("... ({} more edit block(s))", edits->size() - 3));
  return lines;
}

std::vector<std::string> render_write_call_body(const nlohmann::json& arguments, bool expanded) {
  std::vector<std::string> lines;
  auto content = detail::string_member(&arguments, "content");
  if (!content) return lines;
  const auto content_lines = detail::split_lines(*content);
  const std::size_t limit = expanded ? 120 : 3;
  const std::size_t shown = std::min(content_lines.size(), limit);
  lines.reserve(shown + 1);
  for (std::size_t i = 0; i < shown; ++i) lines.push_back(detail::tabs_to_spaces(content_lines[i]));
  if (content_lines.size() > limit) lines.push_back(detail::more_lines_marker(content_lines.size() - limit, expanded));
  return lines;
}

std::string format_tool_call_content(std::string_view tool_name, std::string_view arguments, bool expanded) {
  if (core::text::is_blank(arguments)) return {};
  const auto parsed = detail::parse_arguments(arguments);
  if (!parsed) {
    if (tool_name != "bash") return std::string(arguments);
    // `parsed` is empty here, so this goes straight to the raw scan: `{"command": "ls -l` still
    // yields `ls -l`. If no value can be read yet, the call shows nothing.
    auto command = detail::relaxed_string(parsed, arguments, "command");
    if (!command) return {};
    return join_lines(render_bash_call_body_from_command(*command, expanded));
  }
  const auto& args = *parsed;
  for (std::string_view quiet : {"ls", "read", "grep", "find", "web_fetch", "web_search", "browser_fetch"}) {
    if (tool_name == quiet) return {};
  }
  if (tool_name == "bash") return join_lines(render_bash_call_body(args, expanded));
  if (tool_name == "edit") return join_lines(render_edit_call_body(args));
  if (tool_name == "write") return join_lines(render_write_call_body(args, expanded));
  if (tool_name == "reflection") return join_lines(reflection::render_call_body(args, expanded));
  if (tool_name == "task_operator") return join_lines(task_operator::render_call_body(args, expanded));
  // Arguments that hold no information, an empty object or null, give no body at all.
  std::string printed = detail::pretty_json(args);
  if (printed == "{}" || printed == "null") return {};
  return printed;
}

}  // namespace tamsu::tui::tool_preview::calls

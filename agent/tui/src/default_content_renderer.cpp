/*
 * Hands each rendering request to the matching free function or to a new `MarkdownRenderer`, and
 * stores nothing between calls. The one thing it works out itself is the width: callers count
 * columns in `size_t`, while the functions below take 16 bits. Markdown raises zero to one column,
 * whereas the live shell form lets zero through.
 */
#include "tamsu/tui/default_content_renderer.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "tamsu/tui/bash_format.hpp"
#include "tamsu/tui/markdown/renderer.hpp"
#include "tamsu/tui/tool_format.hpp"
#include "tamsu/tui/tool_preview/calls.hpp"
#include "tamsu/tui/tool_preview/results.hpp"

namespace tamsu::tui {

namespace {

// A bare cast would keep only the low 16 bits, so a width of 65536 would turn into 0. Clamped, it
// becomes 65535, and 0 becomes 1.
std::uint16_t columns(std::size_t width) {
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(width, 1, UINT16_MAX));
}

}  // namespace

std::vector<std::string> DefaultContentRenderer::render_markdown(std::string_view markdown, std::size_t width) const {
  // The renderer owns a copy of the text and lives for this one call, so `markdown` need not
  // outlive it.
  return markdown::MarkdownRenderer(std::string(markdown)).render(columns(width));
}

std::string DefaultContentRenderer::format_tool_call_title(std::string_view tool_name,
                                                           std::string_view arguments) const {
  return tool_format::format_tool_call_title(tool_name, arguments);
}

std::string DefaultContentRenderer::format_tool_call_content(std::string_view tool_name, std::string_view arguments,
                                                             bool expanded) const {
  return tool_preview::calls::format_tool_call_content(tool_name, arguments, expanded);
}

std::string DefaultContentRenderer::format_tool_result_content(std::string_view tool_name,
                                                               const std::vector<core::types::ContentBlock>& content,
                                                               const nlohmann::json* details,
                                                               const std::optional<std::string>& full_output_path,
                                                               bool is_error, bool expanded) const {
  // `details` is passed on as the pointer it came as; null is left for the formatter to interpret.
  return tool_preview::results::format_tool_result_content(tool_name, content, details, full_output_path, is_error,
                                                           expanded);
}

std::string DefaultContentRenderer::format_bash_visual_result_content(const BashVisualResult& result) const {
  // The width travels inside `result`, so unlike the live form there is none to narrow here.
  return bash_format::format_bash_visual_result_content(result);
}

std::string DefaultContentRenderer::format_live_bash_result_content(std::string_view live_output, bool expanded,
                                                                    std::size_t width,
                                                                    const std::optional<std::string>& elapsed) const {
  // Zero columns stays zero: the shell block wraps at one column then.
  return bash_format::format_live_bash_result_content(
      live_output, expanded, static_cast<std::uint16_t>(std::min<std::size_t>(width, UINT16_MAX)), elapsed);
}

}  // namespace tamsu::tui

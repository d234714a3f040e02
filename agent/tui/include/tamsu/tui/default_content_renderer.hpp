/*
 * Declares the concrete class behind the ContentRenderer interface, so the UI runtime can call it
 * through the base without knowing how lines are made.
 */
#pragma once
// The content renderer the terminal program uses: assistant text through the
// markdown renderer, tool calls and results through the tool previews.

#include "tamsu/tui/content_renderer.hpp"

namespace tamsu::tui {

// Holds no data of its own and all overrides are const, so a call works from its arguments alone.
class DefaultContentRenderer final : public ContentRenderer {
 public:
  std::vector<std::string> render_markdown(std::string_view markdown, std::size_t width) const override;
  std::string format_tool_call_title(std::string_view tool_name, std::string_view arguments) const override;
  std::string format_tool_call_content(std::string_view tool_name, std::string_view arguments,
                                       bool expanded) const override;
  std::string format_tool_result_content(std::string_view tool_name,
                                         const std::vector<core::types::ContentBlock>& content,
                                         const nlohmann::json* details,
                                         const std::optional<std::string>& full_output_path, bool is_error,
                                         bool expanded) const override;
  std::string format_bash_visual_result_content(const BashVisualResult& result) const override;
  // The width is a std::size_t here, while the function of the same name in bash_format takes a
  // std::uint16_t; values above 65535 do not fit there.
  std::string format_live_bash_result_content(std::string_view live_output, bool expanded, std::size_t width,
                                              const std::optional<std::string>& elapsed) const override;
};

}  // namespace tamsu::tui

#pragma once
// What the UI runtime asks of the markdown renderer and the tool previews. The
// real renderer is wired in by the program; the runtime never depends on how
// the lines are made. Every operation never fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/types/content.hpp"
#include "tamsu/tui/bash_format.hpp"

namespace tamsu::tui {

// The finished shell-command result block.
using BashVisualResult = bash_format::BashVisualResult;

class ContentRenderer {
 public:
  virtual ~ContentRenderer() = default;

  // Styled, wrapped terminal lines of assistant and thinking text; width >= 1.
  virtual std::vector<std::string> render_markdown(std::string_view markdown, std::size_t width) const = 0;
  // One line: display name and a short, secret-free summary of the arguments
  // (which may be partial or empty JSON text).
  virtual std::string format_tool_call_title(std::string_view tool_name, std::string_view arguments) const = 0;
  virtual std::string format_tool_call_content(std::string_view tool_name, std::string_view arguments,
                                               bool expanded) const = 0;
  virtual std::string format_tool_result_content(std::string_view tool_name,
                                                 const std::vector<core::types::ContentBlock>& content,
                                                 const nlohmann::json* details,
                                                 const std::optional<std::string>& full_output_path, bool is_error,
                                                 bool expanded) const = 0;
  virtual std::string format_bash_visual_result_content(const BashVisualResult& result) const = 0;
  virtual std::string format_live_bash_result_content(std::string_view live_output, bool expanded, std::size_t width,
                                                      const std::optional<std::string>& elapsed) const = 0;
};

}  // namespace tamsu::tui

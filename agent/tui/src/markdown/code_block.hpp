#pragma once
// A fenced or indented code block: header, coloured lines, closing fence.

#include <string>
#include <string_view>
#include <vector>

#include "markdown/render_state.hpp"

namespace tamsu::tui::markdown {

void draw_code_block(RenderState& state, std::string_view language, const std::vector<std::string>& code_lines);

}  // namespace tamsu::tui::markdown

#include "markdown/code_block.hpp"

#include <algorithm>

#include "tamsu/tui/markdown/text.hpp"

namespace tamsu::tui::markdown {
namespace {

// The "base16-ocean.dark" foreground, for text no highlighter colours.
constexpr std::string_view kForeground = "\x1b[38;2;192;197;206m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

void draw_code_block(RenderState& state, std::string_view language, const std::vector<std::string>& code_lines) {
  std::string prefix = state.quote_prefix();
  int wrap = std::max(static_cast<int>(state.width) - 2 * static_cast<int>(state.quote_depth), 1);
  state.lines.push_back(prefix + "\x1b[2m```" + std::string(language) + std::string(kReset));
  for (const auto& code : code_lines) {
    std::string coloured;
    if (!code.empty()) coloured = std::string(kForeground) + code + std::string(kReset);
    for (auto& piece : text::word_wrap_ansi(coloured, static_cast<std::size_t>(wrap))) {
      state.lines.push_back(prefix + piece);
    }
  }
  state.lines.push_back(prefix + "\x1b[2m```" + std::string(kReset));
}

}  // namespace tamsu::tui::markdown

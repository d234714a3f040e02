/*
 * Draws a code block between two dimmed fence lines, repeating the quote prefix on each line, the
 * wrapped pieces of a long one included.
 */
#include "markdown/code_block.hpp"

#include <algorithm>

#include "tamsu/tui/markdown/highlight.hpp"
#include "tamsu/tui/markdown/text.hpp"

namespace tamsu::tui::markdown {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

void draw_code_block(RenderState& state, std::string_view language, const std::vector<std::string>& code_lines) {
  std::string prefix = state.quote_prefix();
  // Two columns go to each quote level: width 80 at depth 2 leaves 76.
  int wrap = std::max(static_cast<int>(state.width) - 2 * static_cast<int>(state.quote_depth), 1);
  state.emit(prefix + "\x1b[2m```" + std::string(language) + std::string(kReset));
  for (const auto& coloured : highlight::highlight_lines(language, code_lines)) {
    // Once the output is cut, the closing fence is left out too.
    if (state.cut) return;
    for (auto& piece : text::word_wrap_ansi(coloured, static_cast<std::size_t>(wrap))) {
      state.emit(prefix + piece);
    }
  }
  state.emit(prefix + "\x1b[2m```" + std::string(kReset));
}

}  // namespace tamsu::tui::markdown

#include "tamsu/tui/markdown/renderer.hpp"

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/markdown/blocks.hpp"
#include "tamsu/tui/markdown/cache.hpp"
#include "tamsu/tui/markdown/text.hpp"

namespace tamsu::tui::markdown {

std::vector<std::string> MarkdownRenderer::render(std::uint16_t width) {
  if (memo_lines_ && memo_width_ == width) return *memo_lines_;
  std::vector<std::string> result;
  if (!blocks::has_markdown_syntax(text_)) {
    result = blocks::render_plain_text(text_, width);
  } else {
    auto tokens = blocks::markdown_block_tokens(text_);
    std::size_t stable = blocks::stable_token_count(text_, *tokens);
    for (std::size_t i = 0; i < tokens->size(); ++i) {
      const std::string& block = (*tokens)[i].text;
      if (i > 0 && (result.empty() || !core::text::is_blank(text::strip_ansi(result.back())))) result.emplace_back();
      std::vector<std::string> lines;
      if (i < stable) {
        std::uint64_t hash = cache::text_hash(block);
        auto cached = cache::get_cached_render(hash, width, block);
        if (!cached) {
          auto fresh = std::make_shared<const cache::Lines>(blocks::trim_blank_edges(render_markdown_block(block, width)));
          cache::put_cached_render(hash, width, block, fresh);
          cached = std::move(fresh);
        }
        result.insert(result.end(), cached->begin(), cached->end());
      } else {
        lines = blocks::trim_blank_edges(render_markdown_block(block, width));
        result.insert(result.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
      }
    }
  }
  if (result.empty()) result.emplace_back();
  memo_width_ = width;
  memo_lines_ = result;
  return result;
}

}  // namespace tamsu::tui::markdown

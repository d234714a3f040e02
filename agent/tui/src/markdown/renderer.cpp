#include "tamsu/tui/markdown/renderer.hpp"

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/markdown/blocks.hpp"
#include "tamsu/tui/markdown/cache.hpp"
#include "tamsu/tui/markdown/text.hpp"

namespace tamsu::tui::markdown {
namespace {

using Lines = cache::Lines;

bool is_blank_styled(const std::string& line) { return core::text::is_blank(text::strip_ansi(line)); }

Lines render_block(const std::string& block, std::uint16_t width) {
  return blocks::trim_blank_edges(render_markdown_block(block, width));
}

// Appends `lines` while `left` bytes last; once they are spent, the marker
// ends `out` and the answer.
template <typename It>
bool append_within(Lines& out, It first, It last, std::size_t& left) {
  for (; first != last; ++first) {
    if (first->size() > left) {
      out.emplace_back(kCutMarker);
      return false;
    }
    left -= first->size();
    out.push_back(*first);
  }
  return true;
}

std::size_t bytes_of(const Lines& lines) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.size();
  return n;
}

}  // namespace

std::size_t rendered_bytes_budget(std::size_t markdown_bytes) {
  return kRenderedBytesPerByte * markdown_bytes + kRenderedBytesSlack;
}

std::vector<std::string> MarkdownRenderer::render(std::uint16_t width) {
  if (!memo_ || memo_width_ != width) {
    Memo memo;
    if (!blocks::has_markdown_syntax(text_)) {
      Lines lines = blocks::render_plain_text(text_, width);
      std::size_t left = rendered_bytes_budget(text_.size());
      append_within(memo.tail, std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()), left);
    } else {
      render_markdown(width, memo);
    }
    if ((memo.head == nullptr || memo.head->empty()) && memo.tail.empty()) memo.tail.emplace_back();
    memo_ = std::move(memo);
    memo_width_ = width;
  }
  std::vector<std::string> lines;
  lines.reserve((memo_->head ? memo_->head->size() : 0) + memo_->tail.size());
  if (memo_->head) lines.insert(lines.end(), memo_->head->begin(), memo_->head->end());
  lines.insert(lines.end(), memo_->tail.begin(), memo_->tail.end());
  return lines;
}

// Blocks before the last blank line outside a fence cannot change however the
// text goes on, so their joined lines are kept per width: a text that starts
// with a kept beginning splits and renders only its rest. The lines are those
// of rendering every block in turn.
void MarkdownRenderer::render_markdown(std::uint16_t width, Memo& out) const {
  auto base = cache::find_rendered_prefix(text_, width);
  std::size_t offset = base ? base->text->size() : 0;
  std::size_t first = base ? base->tokens : 0;
  std::shared_ptr<const blocks::BlockSplit> split =
      base ? std::make_shared<const blocks::BlockSplit>(blocks::split_blocks(std::string_view(text_).substr(offset)))
           : blocks::markdown_block_split(text_);
  const blocks::Tokens& tokens = split->tokens;
  std::size_t total = first + tokens.size();
  std::size_t stable = blocks::stable_token_count(text_, total);
  if (base) out.head = base->lines;

  Lines& result = out.tail;
  std::size_t settled = 0;  // lines of `result` that belong to the settled beginning
  std::size_t left = rendered_bytes_budget(text_.size());
  if (out.head) left -= std::min(left, bytes_of(*out.head));
  for (std::size_t j = 0; j < tokens.size(); ++j) {
    std::size_t i = first + j;
    if (i > 0) {
      const std::string* last =
          !result.empty() ? &result.back() : (out.head && !out.head->empty() ? &out.head->back() : nullptr);
      if (last == nullptr || !is_blank_styled(*last)) result.emplace_back();
    }
    const std::string& block = tokens[j].text;
    if (i < stable) {
      std::uint64_t hash = cache::text_hash(block);
      auto cached = cache::get_cached_render(hash, width, block);
      if (!cached) {
        auto fresh = std::make_shared<const Lines>(render_block(block, width));
        cache::put_cached_render(hash, width, block, fresh);
        cached = std::move(fresh);
      }
      if (!append_within(result, cached->begin(), cached->end(), left)) return;
    } else {
      Lines lines = render_block(block, width);
      if (!append_within(result, std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()), left))
        return;
    }
    if (j + 1 == split->resume_tokens) settled = result.size();
  }

  if (split->resume_tokens == 0) return;
  // The beginning grew: keep the longer one in place of the one it came from.
  auto head = std::make_shared<Lines>();
  head->reserve((out.head ? out.head->size() : 0) + settled);
  if (out.head) head->insert(head->end(), out.head->begin(), out.head->end());
  head->insert(head->end(), std::make_move_iterator(result.begin()),
               std::make_move_iterator(result.begin() + static_cast<std::ptrdiff_t>(settled)));
  result.erase(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(settled));
  out.head = head;
  cache::RenderedPrefix grown{std::make_shared<const std::string>(text_, 0, offset + split->resume_offset), width,
                              first + split->resume_tokens, std::move(head)};
  cache::put_rendered_prefix(std::move(grown), base ? &*base : nullptr);
}

}  // namespace tamsu::tui::markdown

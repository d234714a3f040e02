#pragma once
// Markdown to styled terminal lines (SGR styles, OSC 8 hyperlinks): one block
// at a time through the CommonMark parser, and whole assistant answers through
// `MarkdownRenderer`, which renders only the blocks its caches lack.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tui::markdown {

// One block (a token of `blocks::markdown_block_tokens`) at `width` columns.
std::vector<std::string> render_markdown_block(std::string_view block, std::uint16_t width);

class MarkdownRenderer {
 public:
  explicit MarkdownRenderer(std::string text) : text_(std::move(text)) {}

  // `width` columns, at least 1. Never fails; at least one line.
  std::vector<std::string> render(std::uint16_t width);

 private:
  // The lines of the last render: those of the text's settled beginning,
  // shared with the process-wide store, then the rest.
  struct Memo {
    std::shared_ptr<const std::vector<std::string>> head;
    std::vector<std::string> tail;
  };

  void render_markdown(std::uint16_t width, Memo& out) const;

  std::string text_;
  std::uint16_t memo_width_ = 0;
  std::optional<Memo> memo_;
};

}  // namespace tamsu::tui::markdown

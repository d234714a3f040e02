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

// What a rendering may take: this many bytes of lines per byte of markdown,
// plus the slack, for one block and for a whole answer. A block that would
// pass its own ends with `kCutMarker`, and so does an answer at its. Text
// renders far below it (the widest styling, a coloured token per character,
// takes about 24 bytes per byte); only grids that repeat their frame for
// little text reach it, such as a table of a thousand columns or thousands of
// rules on a wide screen.
inline constexpr std::size_t kRenderedBytesPerByte = 32;
inline constexpr std::size_t kRenderedBytesSlack = 64 * 1024;
inline constexpr std::string_view kCutMarker = "\x1b[2m\xE2\x80\xA6 (too large to draw in full)\x1b[0m";
std::size_t rendered_bytes_budget(std::size_t markdown_bytes);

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

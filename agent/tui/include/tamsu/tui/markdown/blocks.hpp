#pragma once
// What the markdown renderer does before rendering: whether a text needs
// markdown at all, its split into independent blocks, which blocks can no
// longer change while the text streams, the plain-text path and trimming.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tui::markdown::blocks {

struct MarkdownBlockToken {
  std::string text;
  bool operator==(const MarkdownBlockToken&) const = default;
};

using Tokens = std::vector<MarkdownBlockToken>;

// Looks at the first 1000 characters only.
bool has_markdown_syntax(std::string_view text);

// A text's blocks and where a text that starts the same can carry on the
// split: just after the last blank line outside a fence, where no earlier
// block can change any more whatever follows.
struct BlockSplit {
  Tokens tokens;
  std::size_t resume_offset = 0;  // bytes of the text up to there
  std::size_t resume_tokens = 0;  // the tokens that end before it
};

// Splits `text`, uncached. The split of a text's rest after a resume point
// is the rest of the whole text's split.
BlockSplit split_blocks(std::string_view text);

// Blocks at blank lines outside backtick fences; shared from the process-wide
// token cache (never changed once made).
std::shared_ptr<const Tokens> markdown_block_tokens(std::string_view text);
std::shared_ptr<const BlockSplit> markdown_block_split(std::string_view text);

// Leading tokens whose rendering is final: all when the text ends with a blank
// line or a fence (trailing spaces and tabs aside), else all but the last.
std::size_t stable_token_count(std::string_view text, const Tokens& tokens);
std::size_t stable_token_count(std::string_view text, std::size_t token_count);

// At least three characters after trimming, all "-".
bool is_setext_underline(std::string_view line);

// Each line, its control characters shown, linked and wrapped; at least one line.
std::vector<std::string> render_plain_text(std::string_view text, std::uint16_t width);

// Without the lines at either end that are blank once unstyled.
std::vector<std::string> trim_blank_edges(std::vector<std::string> lines);

}  // namespace tamsu::tui::markdown::blocks

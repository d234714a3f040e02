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

// Blocks at blank lines outside backtick fences; shared from the process-wide
// token cache (never changed once made).
std::shared_ptr<const Tokens> markdown_block_tokens(std::string_view text);

// Leading tokens whose rendering is final: all when the text ends with a blank
// line or a fence (trailing spaces and tabs aside), else all but the last.
std::size_t stable_token_count(std::string_view text, const Tokens& tokens);

// At least three characters after trimming, all "-".
bool is_setext_underline(std::string_view line);

// Each line linked and wrapped; at least one line.
std::vector<std::string> render_plain_text(std::string_view text, std::uint16_t width);

// Without the lines at either end that are blank once unstyled.
std::vector<std::string> trim_blank_edges(std::vector<std::string> lines);

}  // namespace tamsu::tui::markdown::blocks

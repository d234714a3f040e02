#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsu/tui/markdown/blocks.hpp"
#include "tamsu/tui/markdown/cache.hpp"
#include "tamsu/tui/markdown/renderer.hpp"

namespace tamsu::tui::markdown {
namespace {

using blocks::MarkdownBlockToken;
using Lines = std::vector<std::string>;

TEST(HasMarkdownSyntax, Cases) {
  struct Case {
    std::string text;
    bool markdown;
  };
  const Case cases[] = {
      {"", false},
      {"plain words only", false},
      {"1) item", false},
      {"1. item", true},
      {"####### seven", false},
      {"###### six", true},
      {"####", false},
      {"text\n===", true},
      {"===", false},
      {"a `b` c", true},
      {"[x](y)", true},
      {"[x] y", false},
      {"> q", true},
      {"  - item", true},
      {"* * *", true},
      {"*-*", false},
      {"a | b", true},
      {"a|b", false},
      {"ab | cd", true},
      {"| a", true},
      {"x\r\n\r\n- y", true},
      {std::string(1000, 'x') + "**bold**", false},
      {std::string(999, 'x') + "``", true},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks::has_markdown_syntax(c.text), c.markdown) << c.text.substr(0, 40);
}

TEST(MarkdownBlockTokens, SplitAtBlankLinesOutsideBacktickFences) {
  using T = std::vector<MarkdownBlockToken>;
  EXPECT_EQ(*blocks::markdown_block_tokens("a\nb\n\n\n c\r\n"), (T{{"a\nb"}, {" c\r"}}));
  EXPECT_EQ(*blocks::markdown_block_tokens("```\nx\n\ny\n```\nz\n\nw"), (T{{"```\nx\n\ny\n```\nz"}, {"w"}}));
  EXPECT_EQ(*blocks::markdown_block_tokens("~~~\nx\n\ny\n~~~"), (T{{"~~~\nx"}, {"y\n~~~"}}));
  EXPECT_TRUE(blocks::markdown_block_tokens("\n  \n")->empty());
  // The same text is split once and shared.
  EXPECT_EQ(blocks::markdown_block_tokens("p\n\nq").get(), blocks::markdown_block_tokens("p\n\nq").get());
}

TEST(StableTokenCount, Endings) {
  std::vector<MarkdownBlockToken> two{{"a"}, {"b"}};
  EXPECT_EQ(blocks::stable_token_count("a\n\nb", two), 1u);
  EXPECT_EQ(blocks::stable_token_count("a\n\nb\n\n \t", two), 2u);
  EXPECT_EQ(blocks::stable_token_count("a\n\n```\nb\n```  ", two), 2u);
  EXPECT_EQ(blocks::stable_token_count("a\n\nb\n", two), 1u);
  EXPECT_EQ(blocks::stable_token_count("", {}), 0u);
}

TEST(RenderPlainText, WrapsAndLinks) {
  EXPECT_EQ(blocks::render_plain_text("", 10), Lines{""});
  EXPECT_EQ(blocks::render_plain_text("aaa bbb\n", 3), (Lines{"aaa\x1b[0m", "bbb", ""}));
  EXPECT_EQ(blocks::render_plain_text("x o/n#1", 40), (Lines{"x \x1b]8;;https://github.com/o/n/issues/1\x07o/n#1\x1b]8;;\x07"}));
  EXPECT_EQ(blocks::trim_blank_edges({"", "\x1b[0m ", "a", "", "b", " "}), (Lines{"a", "", "b"}));
}

TEST(MarkdownRenderer, BlocksAreSeparatedByOneBlankLine) {
  EXPECT_EQ(MarkdownRenderer("").render(10), Lines{""});
  EXPECT_EQ(MarkdownRenderer("# A\n\n- x\n\npara").render(40),
            (Lines{"\x1b[38;2;240;198;116m\x1b[1m\x1b[4m# A\x1b[0m", "", "\x1b[90m\xE2\x80\xA2\x1b[0m x", "", "para"}));
  // A first block that renders to nothing still gets the gap.
  EXPECT_EQ(MarkdownRenderer("<div>\n\n**b**").render(40), (Lines{"", "\x1b[1mb\x1b[0m"}));
}

TEST(MarkdownRenderer, MemoServesTheSameWidthOnly) {
  MarkdownRenderer r("**aaa bbb**");
  EXPECT_EQ(r.render(40), Lines{"\x1b[1maaa bbb\x1b[0m"});
  EXPECT_EQ(r.render(40), Lines{"\x1b[1maaa bbb\x1b[0m"});
  EXPECT_EQ(r.render(3), (Lines{"\x1b[1maaa\x1b[0m", "\x1b[1mbbb\x1b[0m"}));
}

TEST(MarkdownRenderer, OnlyStableBlocksAreCached) {
  const std::string first = "**stable block for the cache test**";
  const std::string last = "**still growing block**";
  auto lines = MarkdownRenderer(first + "\n\n" + last).render(77);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(cache::get_cached_render(cache::text_hash(first), 77, first));
  EXPECT_FALSE(cache::get_cached_render(cache::text_hash(last), 77, last));
  MarkdownRenderer(first + "\n\n" + last + "\n\n").render(77);
  EXPECT_TRUE(cache::get_cached_render(cache::text_hash(last), 77, last));
}

}  // namespace
}  // namespace tamsu::tui::markdown

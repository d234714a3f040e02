/*
 * Feeds markdown text through each stage on its way to terminal lines: detecting syntax, splitting
 * into block tokens, counting the tokens that can no longer change, and rendering at a width. The
 * later tests imitate an answer that streams in, where every step builds a new renderer on a
 * longer text and may reuse lines cached by the step before. The caches outlive a renderer, so
 * those tests gather all results first and only then compare them with renders made after clearing
 * the caches.
 */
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
  // The last two cases pin how far the check looks: after 999 x's the first backtick is byte 1000
  // and still counts, while after 1000 x's the stars begin at byte 1001 and do not.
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
  // The cut to 40 bytes keeps the failure message readable for the cases of 1000 bytes.
  for (const auto& c : cases) EXPECT_EQ(blocks::has_markdown_syntax(c.text), c.markdown) << c.text.substr(0, 40);
}

TEST(MarkdownBlockTokens, SplitAtBlankLinesOutsideBacktickFences) {
  using T = std::vector<MarkdownBlockToken>;
  // A run of blank lines makes one split. The indent and the carriage return stay in the token,
  // and only the final newline is dropped.
  EXPECT_EQ(*blocks::markdown_block_tokens("a\nb\n\n\n c\r\n"), (T{{"a\nb"}, {" c\r"}}));
  // The blank line inside the fence does not split, and z stays in the fence's token because no
  // blank line parts them.
  EXPECT_EQ(*blocks::markdown_block_tokens("```\nx\n\ny\n```\nz\n\nw"), (T{{"```\nx\n\ny\n```\nz"}, {"w"}}));
  // Tildes do not count as a fence here, so the blank line between x and y splits the text.
  EXPECT_EQ(*blocks::markdown_block_tokens("~~~\nx\n\ny\n~~~"), (T{{"~~~\nx"}, {"y\n~~~"}}));
  EXPECT_TRUE(blocks::markdown_block_tokens("\n  \n")->empty());
  // The same text is split once and shared.
  EXPECT_EQ(blocks::markdown_block_tokens("p\n\nq").get(), blocks::markdown_block_tokens("p\n\nq").get());
}

TEST(StableTokenCount, Endings) {
  // The non-empty cases share these two tokens, so their different counts come only from how the
  // text ends.
  std::vector<MarkdownBlockToken> two{{"a"}, {"b"}};
  // The last block may still grow while nothing follows it, so only the first one counts.
  EXPECT_EQ(blocks::stable_token_count("a\n\nb", two), 1u);
  EXPECT_EQ(blocks::stable_token_count("a\n\nb\n\n \t", two), 2u);
  // A closing fence settles its block at once, even with spaces after it and no newline.
  EXPECT_EQ(blocks::stable_token_count("a\n\n```\nb\n```  ", two), 2u);
  // One newline is not enough, since the next line could continue the same paragraph.
  EXPECT_EQ(blocks::stable_token_count("a\n\nb\n", two), 1u);
  EXPECT_EQ(blocks::stable_token_count("", {}), 0u);
}

TEST(RenderPlainText, WrapsAndLinks) {
  EXPECT_EQ(blocks::render_plain_text("", 10), Lines{""});
  // A line broken by wrapping ends with a reset, one ended by the text does not. The trailing
  // newline gives the empty last line.
  EXPECT_EQ(blocks::render_plain_text("aaa bbb\n", 3), (Lines{"aaa\x1b[0m", "bbb", ""}));
  EXPECT_EQ(blocks::render_plain_text("x o/n#1", 40),
            (Lines{"x \x1b]8;;https://github.com/o/n/issues/1\x07o/n#1\x1b]8;;\x07"}));
  // Nor in plain text is the text of a link to be rewritten, over its lines.
  EXPECT_EQ(blocks::render_plain_text("x [o/n#1\no/n#2](https://e", 40), (Lines{"x [o/n#1", "o/n#2](https://e"}));
  // An edge line holding only escapes and spaces counts as blank; the blank line between a and b
  // stays.
  EXPECT_EQ(blocks::trim_blank_edges({"", "\x1b[0m ", "a", "", "b", " "}), (Lines{"a", "", "b"}));
}

TEST(MarkdownRenderer, BlocksAreSeparatedByOneBlankLine) {
  EXPECT_EQ(MarkdownRenderer("").render(10), Lines{""});
  // The list marker is replaced by a grey bullet, while the heading keeps its # inside the
  // styling.
  EXPECT_EQ(MarkdownRenderer("# A\n\n- x\n\npara").render(40),
            (Lines{"\x1b[38;2;240;198;116m\x1b[1m\x1b[4m# A\x1b[0m", "", "\x1b[90m\xE2\x80\xA2\x1b[0m x", "", "para"}));
  // A first block that renders to nothing still gets the gap.
  EXPECT_EQ(MarkdownRenderer("<div>\n\n**b**").render(40), (Lines{"", "\x1b[1mb\x1b[0m"}));
}

// The answer as it streams in: no prefix of a link shows its text's
// repository reference as an issue link (one that ends at the "]" is
// bracketed text until the "(" comes), the whole answer shows the link.
TEST(MarkdownRenderer, ALinkStreamingInNeverLinksTheReferenceInItsText) {
  const std::string answer = "See [owner/repo#3](https://e.x/owner/repo#4) now.";
  for (std::size_t n = 1; n < answer.size(); ++n) {
    if (answer[n - 1] == ']') continue;
    for (const auto& line : MarkdownRenderer(answer.substr(0, n)).render(60)) {
      // The link's own target has no /issues/ in it, so a hit can only come from the reference
      // being turned into an issue link.
      EXPECT_EQ(line.find("/issues/"), std::string::npos) << answer.substr(0, n);
    }
  }
  EXPECT_EQ(MarkdownRenderer(answer).render(60),
            Lines{"See \x1b]8;;https://e.x/owner/repo#4\x07owner/repo#3\x1b]8;;\x07 now."});
}

TEST(MarkdownRenderer, MemoServesTheSameWidthOnly) {
  MarkdownRenderer r("**aaa bbb**");
  EXPECT_EQ(r.render(40), Lines{"\x1b[1maaa bbb\x1b[0m"});
  EXPECT_EQ(r.render(40), Lines{"\x1b[1maaa bbb\x1b[0m"});
  // Lines kept from width 40 would be wrong here: the text has to be wrapped again, with bold
  // opened anew on the second line.
  EXPECT_EQ(r.render(3), (Lines{"\x1b[1maaa\x1b[0m", "\x1b[1mbbb\x1b[0m"}));
}

TEST(MarkdownRenderer, OnlyStableBlocksAreCached) {
  // The caches are not cleared in this test, so it uses texts that no other test here renders;
  // otherwise the check that the last block is absent could fail.
  const std::string first = "**stable block for the cache test**";
  const std::string last = "**still growing block**";
  auto lines = MarkdownRenderer(first + "\n\n" + last).render(77);
  // One line for each block and the gap between them.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(cache::get_cached_render(cache::text_hash(first), 77, first));
  EXPECT_FALSE(cache::get_cached_render(cache::text_hash(last), 77, last));
  // The blank line now ends the last block, so it counts as stable and its render is kept.
  MarkdownRenderer(first + "\n\n" + last + "\n\n").render(77);
  EXPECT_TRUE(cache::get_cached_render(cache::text_hash(last), 77, last));
}

// What a renderer gives with nothing cached from earlier texts.
Lines fresh_render(const std::string& text, std::uint16_t width) {
  // This also drops whatever the calling test has cached, so the renders under test must be
  // finished before the first call.
  cache::clear_caches();
  return MarkdownRenderer(text).render(width);
}

// Mixes the constructs whose meaning can change as text arrives: carriage returns, a nested list,
// blank lines with spaces, a fence with a blank line in it, a table and a quote. It ends inside an
// open fence, which a later test closes.
const std::string kAnswer =
    "# Plan\r\n\r\nFirst **bold** words and `code` with o/n#3 in them, long enough to wrap.\n"
    "a second line of the paragraph\n\n"
    "- one\n  - two\n\n   \n"
    "```python\ndef f(x):\n\n    return x  # blank line above stays in the fence\n```\n"
    "after the fence\n\n"
    "| a | b |\n|---|---|\n| 1 | 2 |\n\n"
    "> quoted\n  \n"
    "```\nunclosed fence\n\nstill code\n";

TEST(MarkdownRenderer, StreamedPrefixesRenderAsAFreshRenderer) {
  for (std::uint16_t width : {std::uint16_t{24}, std::uint16_t{80}}) {
    // As an answer streams: a fresh renderer per step on the text so far.
    cache::clear_caches();
    std::vector<Lines> streamed;
    // Growing by one byte stops at every awkward place, such as between a carriage return and its
    // newline or within a fence marker. Comparing inside this loop would clear the caches and
    // leave the next step nothing to reuse.
    for (std::size_t n = 0; n <= kAnswer.size(); ++n)
      streamed.push_back(MarkdownRenderer(kAnswer.substr(0, n)).render(width));
    for (std::size_t n = 0; n <= kAnswer.size(); ++n) {
      ASSERT_EQ(streamed[n], fresh_render(kAnswer.substr(0, n), width))
          << "width " << width << ", prefix of " << n << " bytes: " << kAnswer.substr(0, n);
    }
  }
}

TEST(MarkdownRenderer, ReuseFollowsTheTextNotItsHistory) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // rendered in turn, each by a fresh renderer
  };
  // Each case tempts the renderer to reuse too much. In the second one, "**a**" followed by two
  // spaces looks finished, but the b that follows belongs to the same paragraph.
  const Case cases[] = {
      {"an open fence closed later", {"**a**\n\n```py\nx = 1\n\n", "**a**\n\n```py\nx = 1\n\ny = 2\n```\n\nz"}},
      {"a last blank line without its end may still become text", {"**a**\n  ", "**a**\n  b"}},
      {"the rest after the settled part rewritten", {"**a**\n\nb c d", "**a**\n\nq"}},
      {"the settled part itself changed", {"**a**\n\nb\n\n", "**A**\n\nb\n\n"}},
      {"a shorter text than the settled part", {"**a**\n\nb\n\nc", "**a**\n\n"}},
      {"markdown only in the settled part, then plain", {"`x`\n\ny", "plain"}},
      {"a first block that renders to nothing", {"<div>\n\n", "<div>\n\n**b**"}},
      {"a settled part ending in a gap", {"**a**\n\n<div>\n\n", "**a**\n\n<div>\n\n**b**"}},
      {"blank lines only", {"**a**\n\n\n\n", "**a**\n\n\n\n\n  \n"}},
  };
  for (const auto& c : cases) {
    // Starting empty means a step can reuse only what earlier steps of its own case left behind.
    cache::clear_caches();
    std::vector<Lines> got;
    for (const auto& text : c.steps) got.push_back(MarkdownRenderer(text).render(30));
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(got[i], fresh_render(c.steps[i], 30)) << c.name << ", step " << i;
  }
}

TEST(MarkdownRenderer, WidthChangesKeepTheirOwnSettledLines) {
  cache::clear_caches();
  // The added text carries on the open fence of kAnswer and then closes it.
  const std::string later = kAnswer + "\nmore code\n```\n\nthe end";
  // The widths alternate so that lines kept for one are at hand when the other is rendered. The
  // last step returns to the shorter text after the longer one was rendered at the same width.
  std::vector<std::pair<std::string, std::uint16_t>> steps{
      {kAnswer, 40}, {kAnswer, 20}, {later, 40}, {later, 20}, {kAnswer, 40}};
  std::vector<Lines> got;
  for (const auto& [text, width] : steps) got.push_back(MarkdownRenderer(text).render(width));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(got[i], fresh_render(steps[i].first, steps[i].second)) << "step " << i;
  }
}

TEST(MarkdownRenderer, ALongerTextResumesAfterTheLastSettledBlock) {
  cache::clear_caches();
  MarkdownRenderer("**a**\n\n```\nx\n\ny\n").render(50);
  auto kept = cache::find_rendered_prefix("**a**\n\n```\nx\n\ny\nz", 50);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept->text, "**a**\n\n");  // not inside the open fence
  EXPECT_EQ(kept->tokens, 1u);
  // The kept lines hold the block alone, without the gap that follows it.
  EXPECT_EQ(*kept->lines, Lines{"\x1b[1ma\x1b[0m"});
  // This text does begin with the settled part, so the width alone rules the entry out.
  EXPECT_FALSE(cache::find_rendered_prefix("**a**\n\n```\nx", 51));
  EXPECT_FALSE(cache::find_rendered_prefix("**b**\n\n", 50));
}

}  // namespace
}  // namespace tamsu::tui::markdown

/*
 * Checks the exact terminal lines, escape bytes included, that render_markdown_block makes from
 * one markdown block at a given width. Expected lines are put together from the style strings and
 * small helpers at the top, so a mismatch may lie in a reset or a reopened style as well as in the
 * text. Ordinary blocks and tables are compared with written-out lines, and the shrinking of table
 * columns with a slow model over generated tables. The colourless case starts the test binary
 * again as a child process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsu/core/env.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/tui/markdown/renderer.hpp"

namespace tamsu::tui::markdown {
namespace {

using Lines = std::vector<std::string>;

// Ends all styles at once, so where an inner style closes inside an outer one the expected line
// opens the outer one again: "**a *b* c**" has bold, italic, reset, then bold once more.
const std::string R = "\x1b[0m";
// Two columns on screen, the line and a space, whatever its byte count: a quote at width 5 leaves
// 3 for its text.
const std::string Bar = "\x1b[90m\xE2\x94\x82\x1b[0m ";
const std::string Dot = "\x1b[90m\xE2\x80\xA2\x1b[0m ";
const std::string Fg = "\x1b[38;2;192;197;206m";
const std::string Num = "\x1b[38;2;208;135;112m";
const std::string Kw = "\x1b[38;2;180;142;173m";
const std::string D = "\x1b[2m";
// Built from D and R, so it has to stay below them: these strings are initialised in the order of
// their definitions.
const std::string V = D + "\xE2\x94\x82" + R;

// An OSC 8 hyperlink: the opening sequence carries the target, the visible text follows, and the
// same sequence with an empty target closes it.
std::string issue(const std::string& repo, const std::string& number) {
  return "\x1b]8;;https://github.com/" + repo + "/issues/" + number + "\x07" + repo + "#" + number + "\x1b]8;;\x07";
}

// Counts screen columns, not bytes: each one is a three-byte UTF-8 character, so rule(5) is 15
// bytes long.
std::string rule(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xE2\x94\x80";
  return s;
}

TEST(RenderMarkdownBlock, GoldenLines) {
  struct Case {
    const char* name;
    std::string block;
    std::uint16_t width;
    Lines lines;
  };
  // A final empty string is the blank line that lists, fences and rules leave after them. The
  // narrow cases depend on their exact widths: at 8 columns nesting stops after two steps of 2, so
  // c and d both start at column 4; at 10 the quote bar leaves 8, one less than "return aa" needs.
  // 3999 is the last Roman numeral, mmm + cm + xc + ix, and 4000 falls back to digits.
  const Case cases[] = {
      {"level-2 heading", "## Title", 40, {"\x1b[38;2;240;198;116m\x1b[1m## Title" + R}},
      {"heading after text gets a blank line",
       "text\n### Three",
       40,
       {"text", "", "\x1b[38;2;0;215;255m\x1b[1m### Three" + R}},
      {"emphasis inside strong", "**a *b* c**", 40, {"\x1b[1ma \x1b[3mb" + R + "\x1b[1m c" + R}},
      {"inline code inside italic", "*a `c` d*", 40, {"\x1b[3ma \x1b[38;5;75m`c`" + R + "\x1b[3m d" + R}},
      {"quote: second paragraph plain, closing bar",
       "> q1\n>\n> q2",
       40,
       {Bar + "\x1b[3mq1", Bar, Bar + "q2", Bar + R}},
      {"quote wraps inside its bar", "> aaa bbb", 5, {Bar + "\x1b[3maaa" + R, Bar + "\x1b[3mbbb", Bar + R}},
      {"ordered from 3", "3. a\n4. b", 40, {"3. a", "4. b", ""}},
      {"three deep uses letters, four deep roman numerals",
       "1. a\n   1. b\n      1. c\n      2. d\n         1. e\n         2. f\n         3. g\n         4. h",
       40,
       {"1. a", "  1. b", "    a. c", "    b. d", "      i. e", "      ii. f", "      iii. g", "      iv. h", ""}},
      {"four deep counts in Roman numerals up to 3999",
       "1. 1. 1. 3999. a",
       40,
       {"1. ", "  1. ", "    a. ", "      mmmcmxcix. a", ""}},
      {"and in digits past them", "1. 1. 1. 4000. a", 40, {"1. ", "  1. ", "    a. ", "      4000. a", ""}},
      {"lists nested past a quarter of the width indent no further",
       "- a\n  - b\n    - c\n      - d",
       8,
       {Dot + "a", "  " + Dot + "b", "    " + Dot + "c", "    " + Dot + "d", ""}},
      {"quotes nested past a quarter of the width draw no more bars",
       "> > > a",
       8,
       {Bar + "\x1b[3m", Bar + Bar, Bar + Bar + "\x1b[3ma", Bar + Bar + R + "\x1b[3m", Bar + R}},
      {"task list", "- [ ] x\n- [x] y", 40, {Dot + "\xE2\x98\x90 x", Dot + "\xE2\x98\x91 y", ""}},
      {"link keeps a reference inside unlinked",
       "see [o/n#12](https://e.test) ok",
       40,
       {"see \x1b]8;;https://e.test\x07o/n#12\x1b]8;;\x07 ok"}},
      {"reference outside a link is linked",
       "o/n#12",
       40,
       {"\x1b]8;;https://github.com/o/n/issues/12\x07o/n#12\x1b]8;;\x07"}},
      // Link syntax the parser leaves as text is a link's text all the same.
      {"a link still streaming in keeps its text and address unlinked",
       "[o/n#12](https://e.test/o/n#3",
       40,
       {"[o/n#12](https://e.test/o/n#3"}},
      {"so does a reference link defined elsewhere", "[o/n#12][r] o/n#1", 40, {"[o/n#12][r] " + issue("o/n", "1")}},
      {"and a link text going on past emphasis",
       "[a **o/n#1** b](https://e",
       40,
       {"[a \x1b[1mo/n#1\x1b[0m b](https://e"}},
      {"plain brackets are ordinary text", "[o/n#12] ok", 40, {"[" + issue("o/n", "12") + "] ok"}},
      {"link across a wrap keeps its hyperlink open",
       "[aa bb](https://e.test)",
       3,
       {"\x1b]8;;https://e.test\x07"
        "aa " +
            R,
        "\x1b]8;;https://e.test\x07"
        "bb\x1b]8;;\x07"}},
      {"html dropped, ~~ literal", "a <b>c</b> ~~d~~", 40, {"a c ~~d~~"}},
      {"rule", "---", 40, {D + rule(40) + R, ""}},
      {"known fence highlighted, its blank line kept",
       "```python\nx = 1\n\ny\n```",
       40,
       {D + "```python" + R, Fg + "x = " + R + Num + "1" + R, "", Fg + "y" + R, D + "```" + R, ""}},
      {"highlighted code wraps inside a quote",
       "> ```py\n> return aa\n> ```",
       10,
       {Bar + "\x1b[3m", Bar, Bar + D + "```py" + R, Bar + Kw + "return" + R + Fg + " " + R, Bar + Fg + "aa" + R,
        Bar + D + "```" + R, Bar, Bar + R}},
      {"unknown fence in the foreground",
       "```nosuchlang\nz\n```",
       40,
       {D + "```nosuchlang" + R, Fg + "z" + R, D + "```" + R, ""}},
      {"indented code has a bare header", "    code", 40, {D + "```" + R, Fg + "code" + R, D + "```" + R, ""}},
      {"code inside a quote",
       "> ```\n> k\n> ```",
       40,
       {Bar + "\x1b[3m", Bar, Bar + D + "```" + R, Bar + Fg + "k" + R, Bar + D + "```" + R, Bar, Bar + R}},
      {"decoded escape and bell are shown",
       "x &#27;]52;c;AA&#7; y `&#27;` [l](https://a.test/&#27;)",
       60,
       {"x \\x1b]52;c;AA\\x07 y \x1b[38;5;75m`&#27;`" + R + " \x1b]8;;https://a.test/\\x1b\x07l\x1b]8;;\x07"}},
      {"decoded SGR in text is shown", "&#27;[1mhi", 40, {"\\x1b[1mhi"}},
      {"strong across a hard break is plain on the next line", "**a\\\nb**", 40, {"\x1b[1ma", "b" + R}},
  };
  // The case name is printed on a mismatch, as the compared lines are mostly escape sequences.
  for (const auto& c : cases) EXPECT_EQ(render_markdown_block(c.block, c.width), c.lines) << c.name;
}

TEST(RenderMarkdownBlock, Tables) {
  const std::string B = "\x1b[1m";
  // One-letter columns are still 3 wide, and a space on either side makes each rule 5 long. The
  // missing cell in the last row is drawn as blanks, and the "--:" column is set to the left like
  // the other. Header padding lies inside the bold run.
  EXPECT_EQ(render_markdown_block("| a | b |\n|:--|--:|\n| 1 | 2 |\n| 3 |", 40),
            (Lines{D + "\xE2\x94\x8C" + rule(5) + "\xE2\x94\xAC" + rule(5) + "\xE2\x94\x90" + R,
                   V + " " + B + "a  " + R + " " + V + " " + B + "b  " + R + " " + V,
                   D + "\xE2\x94\x9C" + rule(5) + "\xE2\x94\xBC" + rule(5) + "\xE2\x94\xA4" + R,
                   V + " 1   " + V + " 2   " + V, V + " 3   " + V + "     " + V,
                   D + "\xE2\x94\x94" + rule(5) + "\xE2\x94\xB4" + rule(5) + "\xE2\x94\x98" + R, ""}));
  // 30 columns: the cells would need 60; the widest column, the rightmost on
  // ties, shrinks until the frame (3 * 2 + 1) and the cells fit in 30.
  auto lines = render_markdown_block(
      "| head | other |\n|---|---|\n| one two three four five six | alpha beta gamma delta epsilon |", 30);
  ASSERT_GE(lines.size(), 6u);
  // The frame takes 7 of the 30 columns and leaves 23. The two columns shrink to 12 each, then the
  // right one gives up one more: 12 + 11 = 23, with rules of 14 and 13.
  EXPECT_EQ(lines[0], D + "\xE2\x94\x8C" + rule(14) + "\xE2\x94\xAC" + rule(13) + "\xE2\x94\x90" + R);
  EXPECT_EQ(lines[3], V + " one two " + R + "     " + V + " alpha beta " + R + " " + V);
  EXPECT_EQ(lines[4], V + " three four " + R + "  " + V + " gamma delta" + R + " " + V);
  // The last piece of a cell has nothing wrapped after it, so it carries no reset.
  EXPECT_EQ(lines[5], V + " five six     " + V + " epsilon     " + V);
  // Inside a quote every line starts with the bar.
  for (const auto& line : render_markdown_block("> | a |\n> |---|\n> | `c` |", 40)) {
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // line begins with the bar.
    EXPECT_EQ(line.rfind(Bar, 0), 0u) << line;
  }
  // Column widths count visible characters only: "bold `c`" is 8 wide, backticks included, and its
  // escape bytes add no padding.
  auto styled = render_markdown_block("| x |\n|---|\n| **bold** `c` |", 40);
  EXPECT_EQ(styled[3], V + " \x1b[1mbold" + R + " \x1b[38;5;75m`c`" + R + " " + V);
}

// Columns shrink as if the widest, the rightmost of equals, gave up one
// column at a time until the cells fit or none is wider than 3.
TEST(RenderMarkdownBlock, TableColumnsShrinkLikeOneColumnAtATime) {
  // A fixed seed gives the same 300 tables on each run, so a failure can be repeated.
  std::uint32_t seed = 7;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // the remainder is taken.
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 300; ++round) {
    const std::size_t columns = 1 + next(6);
    const auto width = static_cast<std::uint16_t>(8 + next(60));
    // 3 is the least width of a column, even where the longest cell is a single x.
    std::vector<std::size_t> widths(columns, 3);
    std::string header = "|", rule_row = "|", row = "|";
    for (std::size_t i = 0; i < columns; ++i) {
      const std::size_t n = 1 + next(40);
      header += " h |";
      rule_row += "---|";
      row += " " + std::string(n, 'x') + " |";
      widths[i] = std::max<std::size_t>(widths[i], n);
    }
    const std::size_t frame = 3 * columns + 1;
    // What the frame leaves for cells. The comparison comes before the subtraction because these
    // are unsigned: six columns have a frame of 19, and a width of 8 would wrap round to a huge
    // number. The lower bound is one per column.
    const std::size_t room = std::max<std::size_t>(width > frame ? width - frame : 0, columns);
    // Takes one column away per pass, so it ends either when the sum fits or when every width is
    // down to 3; in the second case the table stays wider than asked.
    for (std::size_t sum = 0;;) {
      sum = 0;
      for (auto w : widths) sum += w;
      if (sum <= room) break;
      std::size_t widest = 0;
      for (std::size_t i = 0; i < columns; ++i) {
        // ">=" lets a later equal column win: widths 5 and 5 with room for 9 become 5 and 4.
        if (widths[i] >= widths[widest]) widest = i;
      }
      if (widths[widest] < 4) break;
      --widths[widest];
    }
    // The top rule alone shows every column width, so comparing that one line is enough.
    std::string top = D + "\xE2\x94\x8C";
    for (std::size_t i = 0; i < columns; ++i)
      top += (i > 0 ? "\xE2\x94\xAC" : "") + rule(static_cast<int>(widths[i] + 2));
    top += "\xE2\x94\x90" + R;
    EXPECT_EQ(render_markdown_block(header + "\n" + rule_row + "\n" + row, width)[0], top) << row << " at " << width;
  }
}

// NO_COLOR is read once per process, so this runs in a child.
TEST(RenderMarkdownBlock, NoColorHeadingsAreBoldOnly) {
  // The child runs this same test. The variable tells it to check the headings and return; without
  // that return it would start another child, and so on without end.
  if (core::env::get("TAMSU_MD_NO_COLOR_CHILD")) {
    // Without colour a level-one heading still has its underline besides the bold; level four has
    // bold alone.
    EXPECT_EQ(render_markdown_block("# One", 40), Lines{"\x1b[1m\x1b[4m# One" + R});
    EXPECT_EQ(render_markdown_block("#### Four", 40), Lines{"\x1b[1m#### Four" + R});
    return;
  }
  core::process::Command c;
  // On Linux this names the running executable, so the child is this same test binary wherever it
  // was built.
  c.program = "/proc/self/exe";
  // Has to match the suite and test name above, also after a rename.
  c.args = {"--gtest_filter=RenderMarkdownBlock.NoColorHeadingsAreBoldOnly"};
  c.env_changes = {{"NO_COLOR", "1"}, {"TAMSU_MD_NO_COLOR_CHILD", "1"}};
  auto out = core::process::run(c);
  EXPECT_TRUE(out.status.success()) << out.stdout_bytes;
  // gtest can exit with success when the filter matches no test, so the output must also say that
  // one test passed.
  EXPECT_NE(out.stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << out.stdout_bytes;
}

}  // namespace
}  // namespace tamsu::tui::markdown

/*
 * Checks the text helpers of the terminal interface: measuring, padding, cutting and wrapping by
 * screen cells, finding and stripping escape sequences, making control characters visible and
 * replacing substrings. Widths are cells, not bytes, so the tables mix styled, wide and zero-width
 * text. Several literals are split in two because a hex escape in C++ takes in every hex digit
 * that follows: "\x1b" directly before "c" would be read as one longer number.
 */
#include "tamsu/tui/utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsu::tui {
namespace {

struct WidthCase {
  std::string text;
  std::size_t width;
};

TEST(VisibleWidth, CountsCellsOfEachKindOfText) {
  // Escape sequences take no cells, so the hyperlink counts only the 4 of "link". A tab counts as
  // three: "a\tb" is 1 + 3 + 1 = 5.
  const std::vector<WidthCase> cases = {
      {"plain", 5},
      {"\x1b[31mab\x1b[0m", 2},
      {"a\tb", 5},
      {"\xe4\xb8\xad", 2},  // 中
      {"\x1b", 0},          // a lone ESC is a control character
      {"e\xcc\x81", 1},     // e + combining acute
      {"\x1b]8;;http://x\x07link\x1b]8;;\x07", 4},
      {"\xef\xbc\xa1", 2},  // fullwidth A
      {"\xe2\x80\x8b", 0},  // zero-width space
      {"\xc2\x85", 0},      // a C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(visible_width(c.text), c.width) << c.text;
}

TEST(AnsiSequenceLen, RecognisesCsiOscAndApcOnly) {
  struct Case {
    std::string text;
    std::optional<std::size_t> len;
  };
  // The length runs from the ESC through the terminator. The title sequence has 4 bytes up to the
  // semicolon, 5 of text and the closing BEL: 10. Ending in ESC and a backslash adds two bytes
  // instead of one.
  const std::vector<Case> cases = {
      {"\x1b[1;31mX", 7},
      {"\x1b]0;title\x07", 10},
      {"\x1b]52;c;aGk=\x1b\\rest", 13},
      {"\x1b_apc\x1b\\", 7},
      {"\x1b[12", std::nullopt},  // never ends
      {"\x1b]no end", std::nullopt},
      {"\x1b"
       "c",
       std::nullopt},  // other byte after ESC
      {"\x1b", std::nullopt},
      {"a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ansi_sequence_len(c.text, 0), c.len) << c.text;
  // Only recognised sequences are removed. An ESC before another byte, or at the very end, stays
  // in the text.
  EXPECT_EQ(strip_ansi("a\x1b[1mb\x1b"
                       "c\x1b"),
            "ab\x1b"
            "c\x1b");
}

TEST(PadToWidth, AppendsSpacesButNeverCuts) {
  EXPECT_EQ(pad_to_width("ab", 4), "ab  ");
  // The character is three bytes long but two cells wide, so one space fills it up to 3.
  EXPECT_EQ(pad_to_width("\xe4\xb8\xad", 3), "\xe4\xb8\xad ");
  EXPECT_EQ(pad_to_width("sixsix", 3), "sixsix");
}

TEST(TruncateToWidth, CutsWithResetAndEllipsis) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string expected;
  };
  // A style reset and an ellipsis. The reset keeps colours of the cut text from running on, and it
  // is added even when the text had no styling.
  const std::string tail = "\x1b[0m\xe2\x80\xa6";
  // The ellipsis takes one cell of the width, so a width of 5 keeps the four cells of "hell".
  // Escape sequences are kept and cost nothing. At width 4 three cells remain: the first wide
  // character takes two and the second no longer fits. At width 2 not even one fits, which leaves
  // the tail alone.
  const std::vector<Case> cases = {
      {"hello world", 5, "hell" + tail},
      {"abc", 3, "abc"},  // the exact width stays whole
      {"abc", 0, ""},
      {"abc", 1, "a" + tail},  // w = 1 keeps one cell
      {"abc", 2, "a" + tail},
      {"\x1b[1mhello\x1b[0m", 3, "\x1b[1mhe" + tail},
      {"\xe4\xb8\xad\xe6\x96\x87x", 4, "\xe4\xb8\xad" + tail},  // a wide char never half-kept
      {"\xe4\xb8\xad\xe6\x96\x87", 2, "" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_to_width(c.text, c.width), c.expected) << c.text << " @" << c.width;
}

TEST(SanitizeTerminalText, NormalisesLinesAndShowsControls) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // CR LF becomes a plain line break, while other controls are spelled out, except tab and LF. The
  // two bytes c2 9b are one character, the single-character form of ESC and "[", so it is shown as
  // well. A byte that is not valid UTF-8 becomes the replacement character.
  const std::vector<Case> cases = {
      {"", ""},
      {"a\r\nb\rc", "a\nb\\rc"},  // a lone CR cannot draw over "b"
      {"a\x07"
       "b",
       "a\\x07b"},
      {"a\x1b"
       "b",
       "a\\x1bb"},                             // lone ESC
      {"\x1b[1mX\x1b[0m", "\x1b[1mX\x1b[0m"},  // styling stays whole
      {"\x1b[38;2;1;2;3mX", "\x1b[38;2;1;2;3mX"},
      {"tab\there", "tab\there"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b"
       "2J",
       "c1\\x9b2J"},
      {"bad\xff"
       "byte",
       "bad\xef\xbf\xbd"
       "byte"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_terminal_text(c.text), c.expected) << c.text;
}

TEST(SanitizeTerminalText, ShowsEverySequenceThatIsNotStyling) {
  struct Case {
    std::string seq;
    std::string shown;
  };
  // Of the escape sequences only plain styling may pass. The others are spelled out in full and
  // not dropped, so the reader sees what the text contained. The last one ends in "m" like styling
  // but has a space before it.
  const std::vector<Case> hostile = {
      {"\x1b]52;c;ZWNobyBoaQ==\x07", "\\x1b]52;c;ZWNobyBoaQ==\\x07"},                  // clipboard write
      {"\x1b]8;;https://evil.example\x1b\\", "\\x1b]8;;https://evil.example\\x1b\\"},  // hyperlink
      {"\x1b[2J", "\\x1b[2J"},                                                         // clear screen
      {"\x1b[10;5H", "\\x1b[10;5H"},                                                   // cursor move
      {"\x1b[?1049l", "\\x1b[?1049l"},                                                 // leave the alternate screen
      {"\x1b_payload\x1b\\", "\\x1b_payload\\x1b\\"},
      {"\x1b[1 m", "\\x1b[1 m"},  // not plain SGR
  };
  for (const auto& c : hostile) {
    const std::string out = sanitize_terminal_text("a" + c.seq + "b");
    // The letters around the sequence show that no neighbouring text is swallowed. The failure
    // message leaves out the ESC so that the terminal running the tests does not act on the
    // sequence.
    EXPECT_EQ(out, "a" + c.shown + "b") << c.seq.substr(1);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
  }
}

TEST(WordWrap, FillsGreedilyWithoutBreakingWords) {
  struct Case {
    std::string text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  // In "a b c d" at width 3, "a " and "b " would need 4 cells and are parted, while "c " and "d"
  // need exactly 3. A word wider than the line stays whole, width 0 turns wrapping off, and empty
  // text still gives one line.
  const std::vector<Case> cases = {
      {"hello world", 5, {"hello", "world"}},
      {"abcdefgh ij", 3, {"abcdefgh", "ij"}},
      {"hello world", 0, {"hello world"}},
      {"", 10, {""}},
      {"a b c d", 3, {"a", "b", "c d"}},  // a piece counts with its trailing space
      {"\x1b[1mab\x1b[0m cd", 5, {"\x1b[1mab\x1b[0m cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(word_wrap(c.text, c.width), c.lines) << c.text << " @" << c.width;
}

TEST(ReplaceAll, LeftToRightWithoutRescanningReplacements) {
  struct Case {
    std::string text, from, to, out;
  };
  // In "aaa" the first two letters match, and the search goes on after them, leaving "ba".
  // Replacing "a" by "aa" would never end if the output were searched again. An empty search text
  // returns the input unchanged.
  const std::vector<Case> cases = {
      {"a\tb\t", "\t", "   ", "a   b   "},
      {"aaa", "aa", "b", "ba"},
      {"aXa", "a", "aa", "aaXaa"},
      {"abc", "", "x", "abc"},
      {"abc", "z", "x", "abc"},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out) << c.text;
}

}  // namespace
}  // namespace tamsu::tui

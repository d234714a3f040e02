/*
 * Checks the helpers that treat terminal text as visible characters mixed with escape sequences:
 * wrapping by words, stripping the sequences and measuring columns. The wrapping cases share one
 * contract: a line that is broken ends with a reset, and the next one reopens the styles or link
 * still in force, so each line can be drawn by itself.
 */
#include "tamsu/tui/markdown/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsu::tui::markdown::text {
namespace {

using Lines = std::vector<std::string>;

const std::string B = "\x1b[1m";
const std::string R = "\x1b[0m";
const std::string kOpen = "\x1b]8;;https://x.test\x07";
// A hyperlink sequence with an empty target ends the open link.
const std::string kClose = "\x1b]8;;\x07";

TEST(WordWrapAnsi, GoldenLines) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    Lines lines;
  };
  // A space at a break stays if it still fits. "foo bar" at width 3 loses it because foo fills the
  // line, while "x " before the long word at width 10 keeps it.
  const Case cases[] = {
      {"two words", "foo bar", 3, {"foo" + R, "bar"}},
      {"bold spans the break", B + "foo bar" + R, 3, {B + "foo" + R, B + "bar" + R}},
      {"reset ends the styles", B + "a" + R + " bb cc", 2, {B + "a" + R + " " + R, "bb" + R, "cc"}},
      {"hyperlink across a break, closed before the next",
       kOpen + "aa bb" + kClose + " cc",
       2,
       {kOpen + "aa" + R, kOpen + "bb" + kClose + R, "cc"}},
      {"a style set again is carried once", B + B + B + "a b", 1, {B + B + B + "a" + R, B + "b"}},
      {"of many styles the latest are carried",
       [] {
         std::string s;
         // Forty different colours, 100 to 139, are all open when the break comes.
         for (int i = 0; i < 40; ++i) s += "\x1b[38;5;" + std::to_string(100 + i) + "m";
         return s + "a b";
       }(),
       1,
       {[] {
          // The first line is the text as given, so it keeps all forty.
          std::string s;
          for (int i = 0; i < 40; ++i) s += "\x1b[38;5;" + std::to_string(100 + i) + "m";
          return s + "a" + R;
        }(),
        [] {
          std::string s;
          // Only colours 124 to 139 are reopened, the latest 16 of the 40, so the carried prefix
          // stays bounded however many styles pile up.
          for (int i = 24; i < 40; ++i) s += "\x1b[38;5;" + std::to_string(100 + i) + "m";
          return s + "b";
        }()}},
      {"of many links only the open one is carried",
       kOpen + kClose + kOpen + kClose + kOpen + "a b",
       1,
       {kOpen + kClose + kOpen + kClose + kOpen + "a" + R, kOpen + "b"}},
      {"other sequences are not carried", "\x1b[2Ja b", 1, {"\x1b[2Ja" + R, "b"}},
      {"only escapes", B + R, 5, {B + R}},
      {"empty", "", 5, {""}},
      {"tab is no break point", "ab\tcd ef", 3, {"ab\tcd" + R, "ef"}},
      {"long word stays whole", "x " + std::string(20, 'w') + " y", 10, {"x " + R, std::string(20, 'w') + R, "y"}},
      {"width 0 keeps the text", std::string(300, 'a') + " b", 0, {std::string(300, 'a') + " b"}},
      {"leading and trailing spaces kept", "  ab  ", 10, {"  ab  "}},
      {"double width counts 2", "\xE4\xB8\xAD\xE4\xB8\xAD x", 4, {"\xE4\xB8\xAD\xE4\xB8\xAD" + R, "x"}},
      {"emoji with presentation selector counts 2",
       "\xE2\x9D\xA4\xEF\xB8\x8F a",
       3,
       {"\xE2\x9D\xA4\xEF\xB8\x8F " + R, "a"}},
      {"lone ESC inside a run is a character", "a \x1b(b c", 1, {"a" + R, "\x1b(b" + R, "c"}},
      {"run starting with a lone ESC counts no width", "\x1b(b c", 1, {"\x1b(b c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(word_wrap_ansi(c.text, c.width), c.lines) << c.name;
}

TEST(StripAnsi, Sequences) {
  struct Case {
    std::string text;
    std::string plain;
  };
  // A sequence that never ends swallows the rest of the text, whereas an ESC that starts no known
  // sequence stays as a character. A link sequence may end with BEL or with ESC and a backslash.
  const Case cases[] = {
      {"\x1b[38;5;75mx\x1b[0m", "x"},
      {"a\x1b(b", "a\x1b(b"},
      {"a\x1b[2~12Xd", "ad"},  // a control sequence runs to its first letter
      {"a\x1b[12", "a"},
      {kOpen + "link" + kClose, "link"},
      {"a\x1b]8;;u\x1b\\b", "ab"},
      {"a\x1b]unterminated", "a"},
      {"end\x1b", "end\x1b"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.text), c.plain);
}

TEST(DisplayWidth, Columns) {
  EXPECT_EQ(display_width("abc"), 3u);
  // Three bytes, one character, two columns: neither bytes nor characters can stand in for the
  // width.
  EXPECT_EQ(display_width("\xE4\xB8\xAD"), 2u);
  EXPECT_EQ(display_width("e\xCC\x81"), 1u);                 // combining acute
  EXPECT_EQ(display_width("\xE2\x9D\xA4"), 1u);              // heart alone
  EXPECT_EQ(display_width("\xE2\x9D\xA4\xEF\xB8\x8F"), 2u);  // heart as emoji
  EXPECT_EQ(display_width("a\xEF\xB8\x8F"), 1u);             // the selector alone adds nothing
  // The bold and reset sequences take no columns, so only the wide character counts.
  EXPECT_EQ(styled_width(B + "\xE4\xB8\xAD" + R), 2u);
}

}  // namespace
}  // namespace tamsu::tui::markdown::text

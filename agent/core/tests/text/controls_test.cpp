/*
 * Checks that show_controls writes control characters as visible backslash forms, and that the two
 * wider modes spare only layout, or layout and whole SGR sequences. One table gives a text and its
 * expected form in each mode; a second test takes the code points below 0xA0 through is_control
 * and visible_control.
 */
#include <gtest/gtest.h>

#include <string>

#include "tamsu/core/text/controls.hpp"

namespace tamsu::core::text {
namespace {

using namespace std::string_literals;

// Each hostile text in the form every mode shows it, then with its layout or
// its styling kept.
TEST(ShowControls, EveryControlIsShownUnlessItsModeKeepsIt) {
  struct Case {
    std::string text;
    std::string none;
    std::string layout;
    std::string styling;
  };
  // A carriage return is dropped only before a kept line feed: "a\r\nb" becomes "a\nb", while a
  // lone one shows as \r in each mode. C1 controls show their code point, so the bytes C2 9B give
  // \x9b.
  const Case cases[] = {
      {"plain text, a \\ stays", "plain text, a \\ stays", "plain text, a \\ stays", "plain text, a \\ stays"},
      {"touch x\r$ ls -la", "touch x\\r$ ls -la", "touch x\\r$ ls -la", "touch x\\r$ ls -la"},
      {"a\r\nb\nc\td", "a\\r\\nb\\nc\\td", "a\nb\nc\td", "a\nb\nc\td"},
      {"\x1b]52;c;SGVsbG8=\x07", "\\x1b]52;c;SGVsbG8=\\x07", "\\x1b]52;c;SGVsbG8=\\x07", "\\x1b]52;c;SGVsbG8=\\x07"},
      {"\x1b]0;x\x1b\\", "\\x1b]0;x\\x1b\\", "\\x1b]0;x\\x1b\\", "\\x1b]0;x\\x1b\\"},
      {"\x1b[2J\x1b[10;5H", "\\x1b[2J\\x1b[10;5H", "\\x1b[2J\\x1b[10;5H", "\\x1b[2J\\x1b[10;5H"},
      {"\x1b[1;31mred\x1b[0m", "\\x1b[1;31mred\\x1b[0m", "\\x1b[1;31mred\\x1b[0m", "\x1b[1;31mred\x1b[0m"},
      {"\x1b[1 m\x1b[", "\\x1b[1 m\\x1b[", "\\x1b[1 m\\x1b[", "\\x1b[1 m\\x1b["},  // not whole SGR
      {"c1 \xc2\x9b"
       "2J \xc2\x85",
       "c1 \\x9b2J \\x85", "c1 \\x9b2J \\x85", "c1 \\x9b2J \\x85"},
      {"bs ab\b\b\x7f\a\0"s, "bs ab\\x08\\x08\\x7f\\x07\\x00", "bs ab\\x08\\x08\\x7f\\x07\\x00",
       "bs ab\\x08\\x08\\x7f\\x07\\x00"},
      {"bad\xff\xc2", "bad\xef\xbf\xbd\xef\xbf\xbd", "bad\xef\xbf\xbd\xef\xbf\xbd", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe4\xb8\xad \xc2\xa0", "\xe4\xb8\xad \xc2\xa0", "\xe4\xb8\xad \xc2\xa0", "\xe4\xb8\xad \xc2\xa0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.none);
    EXPECT_EQ(show_controls(c.text, KeptControls::none), c.none);
    EXPECT_EQ(show_controls(c.text, KeptControls::layout), c.layout);
    EXPECT_EQ(show_controls(c.text, KeptControls::styling), c.styling);
    // What is shown once shows the same again.
    EXPECT_EQ(show_controls(c.none, KeptControls::none), c.none);
    // Kept SGR sequences are still whole in the output, and backslashes are not escaped, so a
    // second pass finds nothing to change.
    EXPECT_EQ(show_controls(c.styling, KeptControls::styling), c.styling);
  }
}

TEST(ShowControls, EachControlHasOneVisibleForm) {
  for (char32_t c = 0; c < 0xA0; ++c) {
    if (!is_control(c)) continue;
    const std::string shown = visible_control(c);
    EXPECT_EQ(shown[0], '\\') << static_cast<unsigned>(c);
    // Printable ASCII without the space, so the shown form holds no control itself.
    for (char b : shown) EXPECT_TRUE(b >= 0x21 && b < 0x7F) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(is_control(U' '));
  // U+00A0 is the first code point past the C1 controls.
  EXPECT_FALSE(is_control(U'\u00A0'));
  EXPECT_EQ(visible_control(0x1B), "\\x1b");
  EXPECT_EQ(visible_control(0x9F), "\\x9f");
}

}  // namespace
}  // namespace tamsu::core::text

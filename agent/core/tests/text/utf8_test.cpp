/*
 * Pins the UTF-8 helpers on whole, broken and cut-off text: decoding, validating, trimming,
 * splitting, encoding and shortening. The Case table sends each input through the reading and
 * trimming helpers, so their answers must fit together. The scan test does the same for single
 * sequences, at the start of a text and after an ASCII run. The block-edge test builds long
 * strings whose expected counts follow from their length.
 */
#include "tamsu/core/text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsu::core::text {
namespace {

// One row per input: what each helper makes of it.
struct Case {
  std::string name;
  std::string input;
  bool valid;
  std::vector<char32_t> chars;  // as next_char decodes them
  // Trimming removes White_Space characters and stops at a broken byte, which is kept: " \x80 "
  // trims to the one byte.
  std::string trimmed;
  std::string trimmed_start;
  std::string trimmed_end;
};

const std::vector<Case>& cases() {
  // Built on the first call and kept, so the returned reference stays good. next_char gives one
  // replacement for each broken byte, so the cut-off E2 80 counts as two characters. Utf8Decoder
  // differs: its test expects a single replacement for a cut-off sequence.
  static const std::vector<Case> table = {
      {"empty", "", true, {}, "", "", ""},
      {"ascii", "  ab \t\n", true, {' ', ' ', 'a', 'b', ' ', '\t', '\n'}, "ab", "ab \t\n", "  ab"},
      {"unicode spaces",
       "\u3000\u00A0x\u2028\u0085",
       true,
       {0x3000, 0xA0, 'x', 0x2028, 0x85},
       "x",
       "x\u2028\u0085",
       "\u3000\u00A0x"},
      {"zero width space is no White_Space",
       "\u200Bx\u200B",
       true,
       {0x200B, 'x', 0x200B},
       "\u200Bx\u200B",
       "\u200Bx\u200B",
       "\u200Bx\u200B"},
      {"four-byte character", " \U0001F600 ", true, {' ', 0x1F600, ' '}, "\U0001F600", "\U0001F600 ", " \U0001F600"},
      {"lone continuation byte", " \x80 ", false, {' ', kReplacementChar, ' '}, "\x80", "\x80 ", " \x80"},
      {"truncated sequence at the end",
       " a\xE2\x80",
       false,
       {' ', 'a', kReplacementChar, kReplacementChar},
       "a\xE2\x80",
       "a\xE2\x80",
       " a\xE2\x80"},
      {"lead byte before a space", "\xC2 x", false, {kReplacementChar, ' ', 'x'}, "\xC2 x", "\xC2 x", "\xC2 x"},
      {"overlong space",
       "\xE0\x80\xA0x",
       false,
       {kReplacementChar, kReplacementChar, kReplacementChar, 'x'},
       "\xE0\x80\xA0x",
       "\xE0\x80\xA0x",
       "\xE0\x80\xA0x"},
      {"overlong two-byte",
       "\xC0\xA0",
       false,
       {kReplacementChar, kReplacementChar},
       "\xC0\xA0",
       "\xC0\xA0",
       "\xC0\xA0"},
      {"surrogate",
       "\xED\xA0\x80",
       false,
       {kReplacementChar, kReplacementChar, kReplacementChar},
       "\xED\xA0\x80",
       "\xED\xA0\x80",
       "\xED\xA0\x80"},
      {"past U+10FFFF",
       "\xF4\x90\x80\x80",
       false,
       {kReplacementChar, kReplacementChar, kReplacementChar, kReplacementChar},
       "\xF4\x90\x80\x80",
       "\xF4\x90\x80\x80",
       "\xF4\x90\x80\x80"},
      {"stray continuation after a space",
       "x\xE2\x80\x80\x80",
       false,
       {'x', 0x2000, kReplacementChar},
       "x\xE2\x80\x80\x80",
       "x\xE2\x80\x80\x80",
       "x\xE2\x80\x80\x80"},
      {"invalid lead byte", "\xFF", false, {kReplacementChar}, "\xFF", "\xFF", "\xFF"},
  };
  return table;
}

TEST(Utf8, TableOfCases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    std::vector<char32_t> decoded;
    // The loop header has no increment because next_char moves i past what it decoded. It has to
    // move at least one byte even on broken input, or the loop would not end.
    for (std::size_t i = 0; i < c.input.size();) decoded.push_back(next_char(c.input, i));
    EXPECT_EQ(decoded, c.chars);
    // Counting must agree with decoding, a broken byte counting as one character.
    EXPECT_EQ(char_count(c.input), c.chars.size());
    EXPECT_EQ(trim(c.input), c.trimmed);
    EXPECT_EQ(trim_start(c.input), c.trimmed_start);
    EXPECT_EQ(trim_end(c.input), c.trimmed_end);
    // A text is blank exactly when trimming leaves nothing, which includes the empty text.
    EXPECT_EQ(is_blank(c.input), c.trimmed.empty());
  }
}

TEST(Utf8, SplitWhiteSpaceDropsEmptyWords) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), Words{});
  // White space alone gives no words, not one empty word.
  EXPECT_EQ(split_white_space(" \t\n "), Words{});
  EXPECT_EQ(split_white_space("  git   status -s "), (Words{"git", "status", "-s"}));
  // Unicode spaces split; a zero width space and broken bytes are word characters.
  EXPECT_EQ(split_white_space("a\u3000b\u00A0\u2028c"), (Words{"a", "b", "c"}));
  EXPECT_EQ(split_white_space("a\u200Bb \xE2\x80 \xC2"), (Words{"a\u200Bb", "\xE2\x80", "\xC2"}));
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  // The four characters take one, two, three and four bytes, and each call adds to what out
  // already holds.
  for (char32_t c : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) append_utf8(out, c);
  EXPECT_EQ(out, "a\u00E9\u20AC\U0001F600");
  EXPECT_TRUE(is_valid_utf8(out));
}

TEST(Utf8, AppendWritesOnlyScalarValues) {
  // The rows stand on both sides of each change of length: 0x7F takes one byte and 0x80 two, 0x7FF
  // two and 0x800 three, 0xFFFF three and 0x10000 four. Surrogates and values above 0x10FFFF are
  // written as U+FFFD, so the output stays valid UTF-8.
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, "\xEF\xBF\xBD"},  // surrogates are no characters
      {0xDFFF, "\xEF\xBF\xBD"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
      {0x7FFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& [c, bytes] : cases) {
    std::string out;
    append_utf8(out, c);
    EXPECT_EQ(out, bytes) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

// The rules every reader shares, at the start of a text and in the middle of
// a long ASCII run (which the validator skips in blocks).
TEST(Utf8, ScanAndFindInvalidAgree) {
  using K = Utf8Scan::Kind;
  constexpr auto npos = std::string_view::npos;
  struct Row {
    const char* name;
    std::string bytes;
    // Truncated means the text ends while its last bytes could still begin a character. E2 82 at
    // the end is Truncated, but E2 82 followed by x is Broken, since more input could not mend it.
    K kind;
    // For Broken this counts the bytes that could still begin a character: 2 for E2 82 x, but 1
    // for ED A0 80, because A0 may not follow ED.
    std::size_t length;
  };
  const std::vector<Row> rows = {
      {"ascii", "a", K::Valid, 1},
      {"two bytes", "\xC3\xA9", K::Valid, 2},
      {"three bytes", "\xE2\x82\xAC", K::Valid, 3},
      {"four bytes", "\xF0\x9F\x98\x80", K::Valid, 4},
      {"highest", "\xF4\x8F\xBF\xBF", K::Valid, 4},
      {"lone continuation", "\x80", K::Broken, 1},
      {"overlong two-byte lead", "\xC1\xBF", K::Broken, 1},
      {"overlong three-byte", "\xE0\x9F\xBF", K::Broken, 1},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", K::Broken, 1},
      {"surrogate", "\xED\xA0\x80", K::Broken, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", K::Broken, 1},
      {"lead past F4", "\xF5\x80\x80\x80", K::Broken, 1},
      {"ends early before ASCII", "\xE2\x82x", K::Broken, 2},
      {"third continuation missing", "\xF0\x9F\x98x", K::Broken, 3},
      {"truncated two-byte", "\xC3", K::Truncated, 1},
      {"truncated four-byte", "\xF0\x9F\x98", K::Truncated, 3},
      {"truncated surrogate is broken", "\xED\xA0", K::Broken, 1},
      {"truncated past U+10FFFF is broken", "\xF4\x90", K::Broken, 1},
  };
  for (const Row& row : rows) {
    // 37 ASCII bytes fill two sixteen-byte blocks and put the sequence five bytes into the third.
    for (std::size_t run : {std::size_t{0}, std::size_t{37}}) {
      SCOPED_TRACE(std::string(row.name) + " after " + std::to_string(run) + " ASCII bytes");
      const std::string s = std::string(run, 'a') + row.bytes;
      const Utf8Scan scan = scan_utf8(s, run);
      EXPECT_EQ(scan.kind, row.kind);
      EXPECT_EQ(scan.length, row.length);
      // Zero stands for both broken and truncated, which is unambiguous since a valid sequence has
      // at least one byte.
      EXPECT_EQ(sequence_length(s, run), row.kind == K::Valid ? row.length : 0);
      EXPECT_EQ(is_valid_utf8(s), row.kind == K::Valid);
      // Without the tail argument a cut-off end counts as invalid, at its first byte.
      EXPECT_EQ(find_invalid_utf8(s), row.kind == K::Valid ? npos : run);
      std::size_t tail = 0;
      // With the tail argument a cut-off end is not an error: the result is npos and tail says
      // where the unfinished bytes start. For valid text tail is the size. After a broken sequence
      // its value is not checked.
      EXPECT_EQ(find_invalid_utf8(s, &tail), row.kind == K::Broken ? run : npos);
      if (row.kind != K::Broken) {
        EXPECT_EQ(tail, row.kind == K::Truncated ? run : s.size());
      }
    }
  }
}

// The helpers go sixteen bytes at a time, or 128 where the processor has
// the wide registers: lengths around either block, and runs long enough to
// fill the per-byte counters many times over.
TEST(Utf8, LineFeedsAndAsciiRunsAtBlockEdges) {
  // A one-byte counter holds at most 255, so 255 * 16 feeds just fill one counter per byte of a
  // sixteen-byte block. The next lengths would wrap a counter that is not emptied in time.
  const std::size_t lengths[] = {
      0,    1,        15,           16,           17,       31,           127,           128,
      129,  255 * 16, 255 * 16 + 1, 256 * 16 + 5, 63 * 128, 63 * 128 + 1, 64 * 128 + 37, 10000,
      70000};
  for (std::size_t n : lengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::string feeds(n, '\n');
    EXPECT_EQ(count_line_feeds(feeds), n);
    std::string mixed;
    // Feeds stand at 2, 5, 8 and so on, so the first n bytes hold n / 3 of them: for 17 they are
    // at 2, 5, 8, 11 and 14, which is five.
    for (std::size_t i = 0; i < n; ++i) mixed.push_back(i % 3 == 2 ? '\n' : 'x');
    EXPECT_EQ(count_line_feeds(mixed), n / 3);
    EXPECT_EQ(skip_ascii(mixed, 0), n);
    EXPECT_EQ(count_ascii_line_feeds(mixed).line_feeds, n / 3);
    EXPECT_EQ(count_ascii_line_feeds(mixed).end, n);
    // The marks go to the first, middle and last byte and to both ends of the last 128-byte block
    // begun. For n = 129 these are 0, 64, 128, 128 and 255. Positions outside the text are skipped
    // below, and the test for zero keeps n - 1 from wrapping.
    for (std::size_t at : {std::size_t{0}, n / 2, n == 0 ? 0 : n - 1, n / 128 * 128, n / 128 * 128 + 127}) {
      if (at >= n) continue;
      std::string marked = mixed;
      marked[at] = '\xC3';
      EXPECT_EQ(skip_ascii(marked, 0), at);
      // When the mark is the last byte the search starts at n itself, which must return n.
      EXPECT_EQ(skip_ascii(marked, at + 1), n);
      // Only the feeds before the first byte that is not ASCII.
      const AsciiLineFeeds ascii = count_ascii_line_feeds(marked);
      EXPECT_EQ(ascii.end, at);
      // Bytes before the mark keep the pattern, so the same division holds. A feed overwritten by
      // the mark is not counted.
      EXPECT_EQ(ascii.line_feeds, at / 3);
    }
  }
}

TEST(Utf8, TakeCharsCountsCharactersAndBrokenBytesOnce) {
  EXPECT_EQ(take_chars("\u00E9t\u00E9", 2), "\u00E9t");
  // Each stray byte uses up one of the two characters asked for.
  EXPECT_EQ(take_chars("\x80\x80x", 2), "\x80\x80");
  // Asking for more than there is returns the whole text.
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(take_chars("ab", 0), "");
}

TEST(Utf8, TakeBytesNeverEndsInsideACharacter) {
  // The euro sign takes three bytes after the a, so a limit of 3 would cut it and only the a is
  // returned. A limit of 4 fits both.
  EXPECT_EQ(take_bytes("a\u20AC", 3), "a");
  EXPECT_EQ(take_bytes("a\u20AC", 4), "a\u20AC");
  EXPECT_EQ(take_bytes("a\u20AC", 10), "a\u20AC");
  // E2 82 before x is no character, so the cut may fall right after it.
  EXPECT_EQ(take_bytes("\xE2\x82x", 2), "\xE2\x82");
  EXPECT_EQ(take_bytes("\U0001F600", 3), "");
}

TEST(Utf8, TrimAsciiLeavesUnicodeSpace) {
  EXPECT_EQ(trim_ascii(" \t\v\f\r\nx \n"), "x");
  // No-break and ideographic spaces are white space to trim but not to trim_ascii.
  EXPECT_EQ(trim_ascii("\u00A0x\u3000"), "\u00A0x\u3000");
  EXPECT_EQ(trim_ascii(" \x80 "), "\x80");
  EXPECT_EQ(trim_ascii("   "), "");
}

TEST(Utf8, AsciiClassesStopAtTheirRangeEnds) {
  // The characters in neither are the direct neighbours of the ranges, such as @ before A and [
  // after Z. The last three bytes are negative where char is signed and must still be refused.
  const std::string_view alpha = "azAZ", digit = "09", neither = "@[`{/:_-\x80\xC3\xFF";
  for (char c : alpha) EXPECT_TRUE(is_ascii_alpha(c) && is_ascii_alnum(c) && !is_ascii_digit(c)) << c;
  for (char c : digit) EXPECT_TRUE(is_ascii_digit(c) && is_ascii_alnum(c) && !is_ascii_alpha(c)) << c;
  for (char c : neither) EXPECT_FALSE(is_ascii_alpha(c) || is_ascii_digit(c) || is_ascii_alnum(c)) << int(c);
}

TEST(Utf8, AsciiLowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("AbZ@[`{"), "abz@[`{");
  // The bytes of a multi-byte character are all 0x80 or above, so lowering only A to Z leaves such
  // characters whole.
  EXPECT_EQ(ascii_lower("ÄİX"), "Äİx");
  EXPECT_EQ(ascii_lower("Ã"), "Ã");
}

TEST(Utf8, SequenceLengthOfEachForm) {
  EXPECT_EQ(sequence_length("a", 0), 1u);
  EXPECT_EQ(sequence_length("\u00E9", 0), 2u);
  EXPECT_EQ(sequence_length("\u20AC", 0), 3u);
  EXPECT_EQ(sequence_length("\U0001F600", 0), 4u);
  EXPECT_EQ(sequence_length("\xF0\x9F\x98", 0), 0u);
  EXPECT_EQ(sequence_length("\xC1\xBF", 0), 0u);
}

}  // namespace
}  // namespace tamsu::core::text

#include "tamsu/core/text/width.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamsu::core::text {
namespace {

TEST(CharWidth, ClassesOfCodePoints) {
  struct Case {
    char32_t cp;
    std::size_t width;
  };
  const Case cases[] = {
      {U'a', 1},   {0x09, 0},   {0x1B, 0},    {0x7F, 0},   {0x85, 0},    // controls
      {0xA0, 1},   {0x0301, 0}, {0x20DD, 0},  {0x200B, 0}, {0x00AD, 1},  // marks, format
      {0x4E2D, 2}, {0xFF21, 2}, {0x1F600, 2}, {0x00E9, 1}, {0x2500, 1},  // wide, fullwidth, emoji
  };
  for (const auto& c : cases) EXPECT_EQ(char_width(c.cp), c.width) << std::hex << static_cast<unsigned>(c.cp);
}

TEST(CharWidth, ExtendedPictographic) {
  // U+2764 (heavy black heart) is a pictograph one cell wide unless U+FE0F follows.
  for (char32_t cp : {char32_t{0x2764}, char32_t{0x1F600}, char32_t{0x00A9}}) {
    EXPECT_TRUE(is_extended_pictographic(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {char32_t{U'a'}, char32_t{0xFE0F}, char32_t{0x4E2D}, char32_t{0x110000}}) {
    EXPECT_FALSE(is_extended_pictographic(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(TextWidth, SumsCellsAndCountsBrokenBytesOnce) {
  EXPECT_EQ(text_width("ab中c"), 5u);
  EXPECT_EQ(text_width("e\u0301"), 1u);
  EXPECT_EQ(text_width("\xff"
                       "a"),
            2u);
  EXPECT_EQ(text_width(""), 0u);
}

TEST(Graphemes, ClustersKeepCombiningMarksFlagsAndJoinedEmoji) {
  // e + combining acute, a flag of two regional indicators, a family joined by ZWJ, CRLF.
  std::string text = "e\u0301\U0001F1E9\U0001F1EA\U0001F468\u200D\U0001F469\u200D\U0001F467\r\nx";
  auto clusters = graphemes(text);
  ASSERT_EQ(clusters.size(), 5u);
  EXPECT_EQ(clusters[0], "e\u0301");
  EXPECT_EQ(clusters[1], "\U0001F1E9\U0001F1EA");
  EXPECT_EQ(clusters[2], "\U0001F468\u200D\U0001F469\u200D\U0001F467");
  EXPECT_EQ(clusters[3], "\r\n");
  EXPECT_EQ(clusters[4], "x");
  EXPECT_EQ(grapheme_count(text), 5u);
  EXPECT_EQ(grapheme_prefix_bytes(text, 2), clusters[0].size() + clusters[1].size());
  EXPECT_EQ(grapheme_prefix_bytes(text, 99), text.size());
  EXPECT_EQ(grapheme_prefix_bytes(text, 0), 0u);
  // Four regional indicators are two flags, not one cluster.
  EXPECT_EQ(grapheme_count("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"), 2u);
}

}  // namespace
}  // namespace tamsu::core::text

/*
 * Checks Regex on non-ASCII and broken UTF-8 subjects, on empty matches and on groups that took no
 * part. A match is read by passing its subject to group again.
 */
#include "tamsu/core/text/regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tamsu::core::text::Regex;

TEST(Regex, ClassesAndWordBoundariesAreUnicodeAware) {
  const Regex digits(R"(#(\d+)\b)", "test regex");
  // Arabic-Indic digits are decimal digits; a following letter of any script
  // is a word character, so there is no boundary before it.
  auto m = digits.find("see #\xD9\xA1\xD9\xA2 now");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("see #\xD9\xA1\xD9\xA2 now", 1), "\xD9\xA1\xD9\xA2");
  EXPECT_FALSE(digits.find("#12\xC3\xA9"));
}

TEST(Regex, BrokenSequencesNeverMatchButTheTextAroundThemIsSearched) {
  const Regex word(R"(\w+)", "test regex");
  const std::string subject =
      "ab\xFF"
      "cd\xC3";
  auto all = word.find_all(subject);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group(subject, 0), "ab");
  EXPECT_EQ(all[1].group(subject, 0), "cd");
  const Regex any_byte("(?s).", "test regex");
  // The dot matches a and b but not the byte 0xFF, which is copied through.
  EXPECT_EQ(any_byte.replace_all("a\xFF"
                                 "b",
                                 "-"),
            "-\xFF-");
}

TEST(Regex, EmptyMatchesStepOverWholeCharacters) {
  const Regex empty("x*", "test regex");
  // The empty match at 0 gives a bar, é is copied whole, "xx" gives one bar and the empty match at
  // the end the last.
  EXPECT_EQ(empty.replace_all("\xC3\xA9"
                              "xx",
                              "|"),
            "|\xC3\xA9||");
  const Regex groups("(a)|(b)", "test regex");
  auto m = groups.find("b");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_group(1));
  EXPECT_EQ(m->group("b", 2), "b");
  // A start past the end finds nothing.
  EXPECT_FALSE(groups.find("ab", 3));
}

}  // namespace

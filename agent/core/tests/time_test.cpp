/*
 * Checks the conversion between RFC 3339 text and Instant, which holds seconds since the Unix
 * epoch and nanoseconds. Texts are parsed, compared as instants and formatted again, with
 * malformed texts and times before the epoch at the edges.
 */
#include <gtest/gtest.h>

#include "tamsu/core/time.hpp"

namespace tamsu::core::time {
namespace {

TEST(Rfc3339, WritesFractionDigitsAsNeeded) {
  struct Case {
    std::uint32_t nanos;
    const char* z;
  };
  // The fraction is left out or written with 3, 6 or 9 digits, the fewest that lose nothing:
  // 500'000'000 gives .500, while 1 needs all nine.
  const Case cases[] = {
      {0, "2025-03-01T09:15:02Z"},
      {500'000'000, "2025-03-01T09:15:02.500Z"},
      {123'456'000, "2025-03-01T09:15:02.123456Z"},
      {123'456'789, "2025-03-01T09:15:02.123456789Z"},
      {1, "2025-03-01T09:15:02.000000001Z"},
  };
  auto base = parse_rfc3339("2025-03-01T09:15:02Z");
  ASSERT_TRUE(base);
  for (const auto& c : cases) {
    Instant t{base->seconds, c.nanos};
    EXPECT_EQ(format_rfc3339_z(t), c.z);
    auto offset = std::string(c.z);
    // The two forms differ only in how they end, Z or +00:00.
    offset.replace(offset.size() - 1, 1, "+00:00");
    EXPECT_EQ(format_rfc3339_offset(t), offset);
    EXPECT_EQ(parse_rfc3339(c.z), t);
    // SQLite's datetime('now') form drops the fraction.
    EXPECT_EQ(format_sqlite_datetime(t), "2025-03-01 09:15:02");
  }
}

TEST(Rfc3339, ReadsRelaxedFormsAndConvertsToUtc) {
  auto expected = parse_rfc3339("2025-03-01T08:15:02.5Z");
  ASSERT_TRUE(expected);
  // All six name one moment: 10:15 at +02:00 and 07:15 at -01:00 are both 08:15 UTC.
  for (const char* text :
       {"2025-03-01 10:15:02.5+02:00", "2025-03-01t10:15:02.500 +0200", "2025-03-01T10:15:02.5+02",
        "2025-03-01T08:15:02.5 utc  ", "2025-03-01T08:15:02.500000z", "2025-03-01T07:15:02.5-01:00"}) {
    EXPECT_EQ(parse_rfc3339(text), expected) << text;
  }
  EXPECT_EQ(format_rfc3339_z(*expected), "2025-03-01T08:15:02.500Z");
}

TEST(Rfc3339, RejectsMalformedText) {
  // A missing offset is refused, not taken as UTC. Leading space is refused too, though trailing
  // space is accepted above.
  for (const char* text : {"", "2025-03-01", "2025-03-01T10:15:02", "2025-02-30T10:15:02Z", "2025-03-01T24:00:00Z",
                           "2025-03-01T10:15:02.Z", "2025-03-01T10:15:02Z x", " 2025-03-01T10:15:02Z",
                           "2025-3-01T10:15:02Z", "2025-03-01T10:15:02+25:00"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(Rfc3339, CoversYearsZeroTo9999) {
  auto early = parse_rfc3339("0000-01-01T00:00:00Z");
  auto late = parse_rfc3339("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(early && late);
  EXPECT_EQ(format_rfc3339_z(*early), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_z(*late), "9999-12-31T23:59:59.999999999Z");
  // Nanoseconds count forward from the second, so -1 and 999'000'000 mean one millisecond before
  // the epoch.
  EXPECT_EQ(format_rfc3339_z(Instant{-1, 999'000'000}), "1969-12-31T23:59:59.999Z");
}

TEST(Instant, MillisecondsRoundTowardsThePast) {
  EXPECT_EQ((Instant{1, 999'999'999}).unix_millis(), 1999);
  // -1 s plus half a second is -500 ms.
  EXPECT_EQ((Instant{-1, 500'000'000}).unix_millis(), -500);
  EXPECT_EQ(Instant::from_unix_millis(-1), (Instant{-1, 999'000'000}));
  Instant now = Instant::now();
  EXPECT_GT(now.seconds, 1'700'000'000);
  EXPECT_LT(now.nanos, 1'000'000'000u);
}

}  // namespace
}  // namespace tamsu::core::time

/*
 * Checks how a calendar day maps to instants in the zone named by TZ, using Havana, whose clock
 * changes fall at midnight, so that a day can lack a midnight or have two. A date text becomes a
 * day number, then its midnight and its first instant, and that instant must lead back to the same
 * day.
 */
#include "tamsu/desktop/digest_calendar/local_time.hpp"

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/core/time.hpp"

namespace tamsu::desktop::digest_calendar {
namespace {

std::string text(std::int64_t seconds) { return tamsu::core::time::format_rfc3339_z({seconds, 0}); }

TEST(LocalMidnight, HavanasClockChangesAtMidnight) {
  tamsu::core::env::ScopedOverride tz("TZ", "America/Havana");
  struct Case {
    const char* day;
    const char* midnight;
    const char* day_start;
  } cases[] = {
      {"2023-03-12", "2023-03-12T00:00:00Z", "2023-03-12T05:00:00Z"},  // no midnight that day
      {"2023-11-05", "2023-11-05T04:00:00Z", "2023-11-05T04:00:00Z"},  // midnight twice: the earlier
      {"2024-05-01", "2024-05-01T04:00:00Z", "2024-05-01T04:00:00Z"},
  };
  for (const auto& c : cases) {
    const Day day = *day_from_ymd(c.day);
    EXPECT_EQ(text(local_midnight(day)), c.midnight) << c.day;
    EXPECT_EQ(text(local_day_start(day)), c.day_start) << c.day;
    EXPECT_EQ(local_day_of(local_day_start(day)).day, day) << c.day;
  }
  // A day number times 86400 is midnight UTC. Havana is four hours behind in May, so 04:00Z is its
  // midnight and 00:00Z is still 20:00 the evening before.
  EXPECT_TRUE(local_day_of(*day_from_ymd("2024-05-01") * 86400 + 4 * 3600).at_midnight);
  EXPECT_FALSE(local_day_of(*day_from_ymd("2024-05-01") * 86400).at_midnight);
  EXPECT_EQ(local_zone_name(), "America/Havana");
  tamsu::core::env::ScopedOverride utc("TZ", ":UTC");
  EXPECT_EQ(text(local_midnight(*day_from_ymd("2023-03-12"))), "2023-03-12T00:00:00Z");
  EXPECT_FALSE(day_from_ymd("2023-02-30"));
  EXPECT_FALSE(day_from_ymd("2023-2-03"));
}

}  // namespace
}  // namespace tamsu::desktop::digest_calendar

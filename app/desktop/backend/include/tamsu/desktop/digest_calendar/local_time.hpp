#pragma once
// Calendar days against this computer's time zone: TZ when it is set, else
// the system's zone (IANA rules through date's tz library).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::digest_calendar {

// Days since 1970-01-01 (a civil date without a zone).
using Day = std::int32_t;

std::optional<Day> day_from_ymd(std::string_view yyyy_mm_dd);
// "2024-05-01T00:00:00Z": the day's midnight written as UTC text.
std::string day_midnight_text(Day day);
// (year, month, day)
void civil_from_day(Day day, int& year, unsigned& month, unsigned& d);
Day day_from_civil(int year, unsigned month, unsigned d);

// The epoch seconds of the start of `day` in the local zone: the earlier
// instant when midnight occurs twice; midnight UTC when it does not exist.
std::int64_t local_midnight(Day day);

// The first instant of `day` in the local zone (the end of the clock change
// when midnight does not exist).
std::int64_t local_day_start(Day day);

// The local calendar day of an instant, and whether its local time is exactly midnight.
struct LocalDay {
  Day day = 0;
  bool at_midnight = false;
};
LocalDay local_day_of(std::int64_t epoch_seconds);

// Epoch seconds of a local wall time (floating times): the earlier instant
// when it occurs twice, the end of the gap when it does not exist.
std::int64_t local_wall_to_epoch(Day day, std::int64_t seconds_of_day);

// The zone's IANA name ("UTC" when none can be found).
std::string local_zone_name();

}  // namespace tamsu::desktop::digest_calendar

/*
 * Converts between civil days, counted from 1970-01-01, and epoch seconds in the local time zone.
 * Text and year-month-day conversions are pure calendar arithmetic, while those involving local
 * time first ask local_zone for the zone. A null zone is treated as UTC throughout, so a failed
 * lookup does not stop a conversion.
 */
#include "tamsu/desktop/digest_calendar/local_time.hpp"

#include <chrono>

#include <date/date.h>
#include <date/tz.h>

#include "tamsu/core/env.hpp"

namespace tamsu::desktop::digest_calendar {

namespace {

using std::chrono::seconds;

// TZ names its zone as "Area/City" or ":Area/City"; an unknown name reads as UTC.
const date::time_zone* local_zone() {
  try {
    if (auto tz = core::env::get("TZ"); tz && !tz->empty()) {
      std::string name = tz->front() == ':' ? tz->substr(1) : *tz;
      // The inner try turns an unknown name into UTC; without it the outer handler would return
      // null.
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
        return date::locate_zone("UTC");
      }
    }
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Adds on the wall clock, not in elapsed time: 32400 means 09:00 even on a day that is 23 hours
// long.
date::local_seconds local_of(Day day, std::int64_t seconds_of_day) {
  return date::local_seconds{date::local_days{date::days{day}}} + seconds{seconds_of_day};
}

}  // namespace

std::optional<Day> day_from_ymd(std::string_view text) {
  // The exact length check keeps the indexes used below within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y = 0, m = 0, d = 0;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                                 date::day{static_cast<unsigned>(d)}};
  // Digits alone do not make a date: 2023-02-29 gets this far and is rejected here.
  if (!ymd.ok()) return std::nullopt;
  return static_cast<Day>(date::sys_days(ymd).time_since_epoch().count());
}

void civil_from_day(Day day, int& year, unsigned& month, unsigned& d) {
  const date::year_month_day ymd{date::sys_days{date::days{day}}};
  year = static_cast<int>(ymd.year());
  month = static_cast<unsigned>(ymd.month());
  d = static_cast<unsigned>(ymd.day());
}

// Unlike day_from_ymd, this does not check the date, so callers must pass one that exists.
Day day_from_civil(int year, unsigned month, unsigned d) {
  return static_cast<Day>(date::sys_days(date::year_month_day{date::year{year}, date::month{month}, date::day{d}})
                              .time_since_epoch()
                              .count());
}

std::string day_midnight_text(Day day) {
  return date::format("%FT%TZ", date::sys_seconds{date::sys_days{date::days{day}}});
}

// If a clock change skips midnight, the result is UTC midnight of that day, whereas
// local_day_start gives the end of the gap.
std::int64_t local_midnight(Day day) {
  const std::int64_t utc = static_cast<std::int64_t>(day) * 86400;
  const date::time_zone* zone = local_zone();
  if (zone == nullptr) return utc;
  const auto local = local_of(day, 0);
  const date::local_info info = zone->get_info(local);
  if (info.result == date::local_info::nonexistent) return utc;
  return zone->to_sys(local, date::choose::earliest).time_since_epoch().count();
}

std::int64_t local_day_start(Day day) { return local_wall_to_epoch(day, 0); }

std::int64_t local_wall_to_epoch(Day day, std::int64_t seconds_of_day) {
  const date::time_zone* zone = local_zone();
  const auto local = local_of(day, seconds_of_day);
  if (zone == nullptr) return local.time_since_epoch().count();
  const date::local_info info = zone->get_info(local);
  // With clocks jumping from 02:00 to 03:00, a request for 02:30 gives the instant of the jump.
  if (info.result == date::local_info::nonexistent) return info.first.end.time_since_epoch().count();
  // A wall time that occurs twice resolves to its first occurrence; without the choose argument,
  // to_sys would throw.
  return zone->to_sys(local, date::choose::earliest).time_since_epoch().count();
}

LocalDay local_day_of(std::int64_t epoch_seconds) {
  const date::sys_seconds instant{seconds{epoch_seconds}};
  const date::time_zone* zone = local_zone();
  const date::local_seconds local = zone ? zone->to_local(instant) : date::local_seconds{instant.time_since_epoch()};
  // Floor keeps instants before 1970 on the right day: in UTC, -1 belongs to day -1, not day 0.
  const auto day = date::floor<date::days>(local);
  return {static_cast<Day>(day.time_since_epoch().count()), local == date::local_seconds{day}};
}

std::string local_zone_name() {
  const date::time_zone* zone = local_zone();
  return zone ? std::string(zone->name()) : "UTC";
}

}  // namespace tamsu::desktop::digest_calendar

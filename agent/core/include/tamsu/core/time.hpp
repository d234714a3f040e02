#pragma once
// RFC 3339 time stamps: the one place where the system writes and reads them.
//
// Instants are kept as seconds and nanoseconds since the Unix epoch in UTC,
// so every year from 0 to 9999 is representable at nanosecond resolution.
// Written forms use as many fraction digits as the value needs: none, 3, 6 or 9.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::core::time {

struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0 ..= 999'999'999

  auto operator<=>(const Instant&) const = default;

  // The system clock, at its full resolution.
  static Instant now();
  static Instant from_unix_millis(std::int64_t millis);
  // Milliseconds since the epoch, rounded towards the past.
  std::int64_t unix_millis() const;
};

// "2025-03-01T09:15:02.123Z"
std::string format_rfc3339_z(Instant t);
// "2025-03-01T09:15:02.123+00:00"
std::string format_rfc3339_offset(Instant t);
// "2025-03-01 09:15:02": SQLite's datetime('now') form, whole seconds.
std::string format_sqlite_datetime(Instant t);

// Reads an RFC 3339 date-time in a relaxed form: "T", "t" or a space between
// date and time; 1 to 9 fraction digits; white space allowed before the offset;
// the offset "Z", "UTC" (any case) or a numeric "+hh:mm", "+hhmm", "+hh";
// trailing white space ignored. The result is converted to UTC.
// Returns nothing when the text is not such a date-time.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace tamsu::core::time

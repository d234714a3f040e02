#pragma once
// The digest calendar's event record as the back end and the interface
// exchange it, and the device calendar record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamsu::core::json {
class Value;
}

namespace tamsu::desktop::digest_calendar {

struct CalendarEvent {
  std::string id;
  std::string title;
  std::string start_at;
  std::optional<std::string> end_at;
  std::optional<std::string> reminder_at;
  bool all_day = false;
  std::string description;
  std::vector<std::string> source_ids;
  std::optional<std::string> external_uid;
  std::int64_t revision = 0;
  std::optional<std::string> device_id;
  std::optional<std::string> calendar_id;
  std::optional<std::string> modified_at;
  bool operator==(const CalendarEvent&) const = default;
};

struct DeviceCalendar {
  std::string id;
  std::string title;
  bool allows_modifications = false;
  bool operator==(const DeviceCalendar&) const = default;
};

// An object (duplicate keys refused, unknown keys skipped) or an array of 10
// to 13 values in field order; throws core::json::ReadError with the
// reader's sentence.
CalendarEvent read_calendar_event(const core::json::Value& value);

// The 13 keys in order; endAt, reminderAt and externalUid written as null,
// deviceId, calendarId and modifiedAt left out when absent.
std::string to_json_text(const CalendarEvent& event);
std::string to_json_text(const std::vector<CalendarEvent>& events);
std::string to_json_text(const std::vector<DeviceCalendar>& calendars);

}  // namespace tamsu::desktop::digest_calendar

#pragma once
// Reading the device calendars: the access state and its request, the
// calendar list, and the events of chosen calendars over a range as
// CalendarEvent records with a stable external uid. Every operation makes a
// store of its own and blocks.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tamsu/desktop/digest_calendar/calendar_event.hpp"
#include "tamsu/desktop/digest_calendar/device_calendar_store.hpp"

namespace tamsu::desktop::digest_calendar {

inline constexpr std::chrono::seconds kAccessRequestLimit{120};
inline constexpr std::size_t kMaxEventCalendars = 50;
inline constexpr std::int64_t kMaxEventRangeSeconds = 31'622'400;
inline constexpr std::size_t kMaxEvents = 1000;
inline constexpr std::size_t kMaxDescriptionChars = 5000;

// Succeeds when full access is granted or given; throws DeviceCalendarError.
void access(DeviceCalendarStore& store);
// The state text, after asking first when `request` and the state is undecided.
std::string access_status(bool request);
std::vector<DeviceCalendar> calendars();
std::vector<CalendarEvent> events(const std::vector<std::string>& calendar_ids, const std::string& from,
                                  const std::string& to);

std::string external_uid(const DeviceEvent& event);
// "calendar-" + the lower-case hex SHA-256 of the uid.
std::string event_id_for_uid(const std::string& uid);
CalendarEvent calendar_event_from_device(const DeviceEvent& event);

// Whole seconds toward zero as "2024-05-01T09:30:00Z"; none outside years 1 to 9999.
std::optional<std::string> utc_text(double epoch_seconds);

}  // namespace tamsu::desktop::digest_calendar

#pragma once
// Writing the device calendars: one event created or changed from a
// CalendarEvent, one removed, the device event (or the one occurrence) a
// record refers to found again, and every change of the calendars reported
// to the interface as "digest-calendar-changed". Writes never ask for access.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/digest_calendar/calendar_event.hpp"
#include "tamsu/desktop/digest_calendar/device_calendar_store.hpp"

namespace tamsu::desktop::digest_calendar_sync {

inline constexpr std::string_view kCalendarChangedEvent = "digest-calendar-changed";
inline constexpr std::int64_t kDefaultEventSeconds = 1800;
inline constexpr std::int64_t kResolveWindowSeconds = 172'800;

struct WrittenEvent {
  std::string device_id;
  std::string external_uid;
  bool operator==(const WrittenEvent&) const = default;
};
// {"deviceId","externalUid"}
std::string to_json_text(const WrittenEvent& written);

// The instants (and days) an event will cover; throws DeviceCalendarError.
digest_calendar::DeviceEventChanges event_changes(const digest_calendar::CalendarEvent& event);

WrittenEvent write(const digest_calendar::CalendarEvent& event, const std::optional<std::string>& device_id,
                   const std::optional<std::string>& calendar_id, const std::optional<std::string>& device_start_at);
void remove(const std::string& device_id, const std::optional<std::string>& external_uid,
            const std::optional<std::string>& start_at);
std::optional<digest_calendar::DeviceEvent> resolve(digest_calendar::DeviceCalendarStore& store,
                                                    const std::string& device_id,
                                                    const std::optional<std::string>& external_uid,
                                                    const std::optional<std::string>& start_at);

// Installs the change watch once per slot; `emit` runs on every change.
class ChangeObserver {
 public:
  // True when this call installed it.
  bool observe(std::function<void()> emit);

 private:
  std::atomic<bool> observing_{false};
};

// The process's one observer.
ChangeObserver& process_observer();

}  // namespace tamsu::desktop::digest_calendar_sync

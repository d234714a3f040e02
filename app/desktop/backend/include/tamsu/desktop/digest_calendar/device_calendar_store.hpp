#pragma once
// The device calendars behind a port of our own. Its real form speaks to
// Evolution Data Server (the enabled calendar sources of the source registry,
// each through a calendar client); tests pass a fake. A new store is made for
// every call, as the operations expect; all calls block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamsu/desktop/digest_calendar/local_time.hpp"

namespace tamsu::desktop::digest_calendar {

enum class CalendarAccess { NotDetermined, Restricted, Denied, Granted, WriteOnly };

// "notDetermined", "restricted", "denied", "granted", "writeOnly"
const char* access_text(CalendarAccess access);

// A failure of the calendar service; what() is its own sentence.
class DeviceCalendarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DeviceCalendarInfo {
  std::string id;
  std::string title;
  bool allows_modifications = false;
};

// One event, or one occurrence of a repeating event, as the store reports it.
// Times are seconds since the epoch (fractions allowed).
struct DeviceEvent {
  std::optional<std::string> event_identifier;  // names this occurrence
  std::optional<std::string> calendar_id;       // none: the event has no calendar
  std::optional<bool> calendar_allows_modifications;
  std::optional<std::string> external_identifier;  // shared by every occurrence
  std::string item_identifier;                     // used when there is no external one
  std::string title;
  std::optional<std::string> notes;
  bool all_day = false;
  double start = 0, end = 0;
  std::optional<double> last_modified;
  bool has_recurrence_rules = false;
  bool detached = false;
  std::optional<double> occurrence_date;
};

// What a write sets on an event: the span as instants and, for an all-day
// event, as days (the end day exclusive).
struct DeviceEventChanges {
  std::string title;
  std::optional<std::string> notes;  // none clears them
  bool all_day = false;
  std::int64_t start = 0, end = 0;
  Day start_day = 0, end_day = 0;
};

class DeviceCalendarStore {
 public:
  virtual ~DeviceCalendarStore() = default;

  virtual CalendarAccess authorization_status() = 0;
  // Whether access can be asked for at all; without it the service is missing.
  virtual bool can_request_access() = 0;
  // Asks for full access and waits at most `limit`: the answer, or none.
  virtual std::optional<bool> request_full_access(std::chrono::seconds limit) = 0;

  // In the store's order.
  virtual std::vector<DeviceCalendarInfo> calendars() = 0;
  // The calendar `id`, if the store has it; unlike calendars(), the store
  // opens no other calendar to answer.
  virtual std::optional<DeviceCalendarInfo> calendar(const std::string& id) = 0;
  virtual std::optional<DeviceCalendarInfo> default_calendar() = 0;
  // The events (repeating ones expanded) that overlap [from, to) in the given
  // calendars, or in every calendar when none are given.
  virtual std::vector<DeviceEvent> events(std::int64_t from, std::int64_t to,
                                          const std::optional<std::vector<std::string>>& calendar_ids) = 0;
  virtual std::optional<DeviceEvent> event_with_identifier(const std::string& identifier) = 0;

  // Creates an event in `calendar_id`, or changes `existing` (this occurrence
  // only), and answers the saved event. Throws DeviceCalendarError.
  virtual DeviceEvent save(const std::optional<DeviceEvent>& existing, const std::string& calendar_id,
                           const DeviceEventChanges& changes) = 0;
  // Removes this occurrence only. Throws DeviceCalendarError.
  virtual void remove(const DeviceEvent& event) = 0;

  // Calls `on_change` (from a thread of the store's) on every change of any
  // calendar, for the rest of the process. Returns at once.
  virtual void watch_changes(std::function<void()> on_change) = 0;
};

using DeviceCalendarStoreFactory = std::function<std::unique_ptr<DeviceCalendarStore>()>;

// The Evolution Data Server form.
std::unique_ptr<DeviceCalendarStore> make_eds_calendar_store();

// The store the commands use: the EDS form unless a test set another.
std::unique_ptr<DeviceCalendarStore> new_device_calendar_store();

class ScopedDeviceCalendarStore {
 public:
  explicit ScopedDeviceCalendarStore(DeviceCalendarStoreFactory factory);
  ~ScopedDeviceCalendarStore();
  ScopedDeviceCalendarStore(const ScopedDeviceCalendarStore&) = delete;
  ScopedDeviceCalendarStore& operator=(const ScopedDeviceCalendarStore&) = delete;

 private:
  DeviceCalendarStoreFactory previous_;
};

}  // namespace tamsu::desktop::digest_calendar

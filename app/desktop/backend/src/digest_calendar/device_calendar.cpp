/*
 * Stands between the commands and whichever calendar store is in use: it checks permission and
 * arguments, asks the store, and turns device events into CalendarEvent values. Stores come from
 * new_device_calendar_store, which prefers an installed factory over the Evolution Data Server
 * one; a mutex guards that process-wide factory. events() validates its input before it opens a
 * store and then converts each result through calendar_event_from_device. Problems the user can
 * act on are thrown as DeviceCalendarError.
 */
#include "tamsu/desktop/digest_calendar/device_calendar.hpp"
#include "tamsu/core/text/digest.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/time.hpp"

namespace tamsu::desktop::digest_calendar {

namespace {

// These bounds keep the year within four digits, which is what RFC 3339 text can hold.
constexpr std::int64_t kFirstSecond = -62'135'596'800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
DeviceCalendarStoreFactory& factory() {
  static DeviceCalendarStoreFactory f;
  return f;
}

// The fraction is cut towards zero: 1.9 gives 1 and -1.9 gives -1. The finite test must come
// first, because NaN would pass both range comparisons and converting it to an integer is
// undefined.
std::optional<std::int64_t> whole_seconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double cut = std::trunc(seconds);
  if (cut < static_cast<double>(kFirstSecond) || cut > static_cast<double>(kLastSecond)) return std::nullopt;
  return static_cast<std::int64_t>(cut);
}

}  // namespace

const char* access_text(CalendarAccess access) {
  switch (access) {
    case CalendarAccess::Restricted: return "restricted";
    case CalendarAccess::Denied: return "denied";
    case CalendarAccess::Granted: return "granted";
    case CalendarAccess::WriteOnly: return "writeOnly";
    case CalendarAccess::NotDetermined: break;
  }
  // NotDetermined breaks out of the switch to here, as would a value that matches no enumerator.
  return "notDetermined";
}

std::unique_ptr<DeviceCalendarStore> new_device_calendar_store() {
  {
    std::lock_guard lock(factory_mutex());
    // The factory runs with the lock held and the mutex is not recursive, so a factory must not
    // ask for a store or install another factory itself.
    if (factory()) return factory()();
  }
  return make_eds_calendar_store();
}

// Keeps the factory it replaces and puts it back on destruction. Nested scopes must therefore end
// in reverse order, as local variables do.
ScopedDeviceCalendarStore::ScopedDeviceCalendarStore(DeviceCalendarStoreFactory f) {
  std::lock_guard lock(factory_mutex());
  previous_ = std::move(factory());
  factory() = std::move(f);
}

ScopedDeviceCalendarStore::~ScopedDeviceCalendarStore() {
  std::lock_guard lock(factory_mutex());
  factory() = std::move(previous_);
}

std::optional<std::string> utc_text(double epoch_seconds) {
  auto seconds = whole_seconds(epoch_seconds);
  if (!seconds) return std::nullopt;
  return core::time::format_rfc3339_z({*seconds, 0});
}

// Returns only when access is granted; otherwise it throws. The request has three outcomes: no
// value means no answer in time, false means refused, and true lets the caller go on.
void access(DeviceCalendarStore& store) {
  if (store.authorization_status() == CalendarAccess::Granted) return;
  if (!store.can_request_access()) {
    throw DeviceCalendarError(
        "Device calendars need the desktop calendar service (Evolution Data Server). You can import ICS instead.");
  }
  const std::optional<bool> granted = store.request_full_access(kAccessRequestLimit);
  if (!granted) throw DeviceCalendarError("Calendar permission request timed out.");
  if (!*granted) {
    throw DeviceCalendarError("Calendar access is off. Allow Tamsu in Privacy & Security → Calendars, or import ICS.");
  }
}

std::string access_status(bool request) {
  if (request) {
    auto store = new_device_calendar_store();
    if (store->authorization_status() == CalendarAccess::NotDetermined) {
      try {
        access(*store);
      } catch (const DeviceCalendarError&) {
        // The state read next tells the caller what came of it.
      }
    }
  }
  // A new store is asked, so the answer reflects the state after the request above and not the one
  // seen before it.
  return access_text(new_device_calendar_store()->authorization_status());
}

std::vector<DeviceCalendar> calendars() {
  auto store = new_device_calendar_store();
  access(*store);
  std::vector<DeviceCalendar> out;
  for (auto& c : store->calendars()) out.push_back({std::move(c.id), std::move(c.title), c.allows_modifications});
  return out;
}

std::vector<CalendarEvent> events(const std::vector<std::string>& calendar_ids, const std::string& from,
                                  const std::string& to) {
  if (calendar_ids.empty() || calendar_ids.size() > kMaxEventCalendars) {
    throw DeviceCalendarError("Choose between one and fifty calendars.");
  }
  const auto start = core::time::parse_rfc3339(from);
  if (!start) throw DeviceCalendarError("Invalid start date.");
  const auto end = core::time::parse_rfc3339(to);
  if (!end) throw DeviceCalendarError("Invalid end date.");
  // 128 bits are needed before the range is checked: dates 9,000 years apart are about 2.8e11
  // seconds, or 2.8e20 nanoseconds, while a signed 64-bit integer ends near 9.2e18.
  const __int128 span = static_cast<__int128>(end->seconds - start->seconds) * 1'000'000'000 +
                        (static_cast<__int128>(end->nanos) - start->nanos);
  if (span <= 0 || span > static_cast<__int128>(kMaxEventRangeSeconds) * 1'000'000'000) {
    throw DeviceCalendarError("Choose a range of up to one year.");
  }
  auto store = new_device_calendar_store();
  // Unlike calendars(), this does not ask for permission; without a grant it fails at once.
  if (store->authorization_status() != CalendarAccess::Granted) {
    throw DeviceCalendarError("Calendar permission was revoked.");
  }
  // Each calendar asked for is looked up alone (the store opens no other);
  // one named twice fails as a missing one does.
  for (auto it = calendar_ids.begin(); it != calendar_ids.end(); ++it) {
    // The search covers just the ids before this one, so for a, b, a the third stops at the first
    // and is refused.
    if (std::find(calendar_ids.begin(), it, *it) != it || !store->calendar(*it)) {
      throw DeviceCalendarError("One of the selected calendars is no longer available.");
    }
  }
  const auto found = store->events(start->seconds, end->seconds, calendar_ids);
  if (found.size() > kMaxEvents) throw DeviceCalendarError("More than 1,000 events. Choose fewer calendars.");
  std::vector<CalendarEvent> out;
  out.reserve(found.size());
  for (const auto& e : found) out.push_back(calendar_event_from_device(e));
  return out;
}

// Occurrences of a series share one base identifier, so their original time is added to tell them
// apart, as in device:abc:occurrence:1700000000. A single event gets device:abc.
std::string external_uid(const DeviceEvent& event) {
  const std::string& base = event.external_identifier ? *event.external_identifier : event.item_identifier;
  if ((event.has_recurrence_rules || event.detached) && event.occurrence_date &&
      std::isfinite(*event.occurrence_date)) {
    return "device:" + base +
           ":occurrence:" + std::to_string(static_cast<std::int64_t>(std::trunc(*event.occurrence_date)));
  }
  return "device:" + base;
}

// The same uid gives the same id on each read, so an event keeps its identity between imports.
std::string event_id_for_uid(const std::string& uid) { return "calendar-" + core::text::sha256_hex(uid); }

CalendarEvent calendar_event_from_device(const DeviceEvent& event) {
  const auto start = whole_seconds(event.start);
  if (!start) throw DeviceCalendarError("Invalid event start.");
  const auto end = whole_seconds(event.end);
  if (!end) throw DeviceCalendarError("Invalid event end.");
  CalendarEvent out;
  if (event.all_day) {
    const Day start_day = local_day_of(*start).day;
    const LocalDay end_local = local_day_of(*end);
    // The end day is exclusive. An end at midnight on the 6th already names the 6th; an end at
    // 23:59:59 on the 5th is moved up to the 6th.
    Day end_day = end_local.at_midnight ? end_local.day : end_local.day + 1;
    // An all-day event with no length, or with its end before its start, is given one day.
    if (start_day >= end_day) end_day = start_day + 1;
    out.start_at = day_midnight_text(start_day);
    out.end_at = day_midnight_text(end_day);
  } else {
    // Both values passed whole_seconds above and are exact as doubles, so utc_text cannot come
    // back empty here.
    out.start_at = *utc_text(*start);
    out.end_at = *utc_text(*end);
  }
  out.external_uid = external_uid(event);
  out.id = event_id_for_uid(*out.external_uid);
  out.title = core::text::is_blank(event.title) ? "Event" : event.title;
  if (event.notes) out.description = std::string(core::text::take_chars(*event.notes, kMaxDescriptionChars));
  out.all_day = event.all_day;
  out.device_id = event.event_identifier;
  out.calendar_id = event.calendar_id;
  // A modification time out of range leaves the field unset, whereas a bad start or end rejects
  // the event.
  if (event.last_modified) out.modified_at = utc_text(*event.last_modified);
  return out;
}

}  // namespace tamsu::desktop::digest_calendar

/*
 * Writes, finds and deletes events in the device's calendar and watches that calendar for changes.
 * write and remove each open a new store, check permission first and use resolve to find the event
 * meant, including a single occurrence of a repeating one. write converts the application's event
 * through event_changes and returns the identifiers the caller needs to find it again.
 * ChangeObserver stands apart from these and runs one watcher on its own thread.
 */
#include "tamsu/desktop/digest_calendar_sync/calendar_sync.hpp"

#include <cmath>
#include <thread>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/desktop/digest_calendar/device_calendar.hpp"

namespace tamsu::desktop::digest_calendar_sync {

namespace dc = digest_calendar;
using dc::DeviceCalendarError;

namespace {

void require_access(dc::DeviceCalendarStore& store) {
  if (store.authorization_status() != dc::CalendarAccess::Granted) {
    throw DeviceCalendarError("Calendar permission was revoked.");
  }
}

// The calendar date written at the start of an RFC 3339 text, in its own offset.
dc::Day written_day(const std::string& text, const char* sentence) {
  // Takes the date as written instead of converting the instant, so the day does not shift with
  // the time zone. "2024-03-10T23:30:00-05:00" gives 10 March, although it is already 11 March in
  // UTC.
  std::string_view trimmed = core::text::trim(text);
  auto day = dc::day_from_ymd(trimmed.substr(0, 10));
  if (!day) throw DeviceCalendarError(sentence);
  return *day;
}

// "-12", "+7", "42": a signed 64-bit decimal, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  // Signs are taken off first and digits gathered as an unsigned magnitude. An empty text, a lone
  // sign, a stray character or a value out of range gives no result.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  // The negative side reaches one further than the positive side, so the limit depends on the
  // sign.
  const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so value cannot wrap. With 922337203685477580 read so far on the
    // positive side, a 7 is accepted and gives the maximum, while an 8 is refused because the
    // bound drops to 922337203685477579.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The magnitude of INT64_MIN does not fit in a signed 64-bit number, so it cannot be made by
  // negation.
  if (negative) return value == 9223372036854775808ull ? INT64_MIN : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::string to_json_text(const WrittenEvent& written) {
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .key("deviceId")
      .string(written.device_id)
      .key("externalUid")
      .string(written.external_uid)
      .end_object();
  return out;
}

// Throws DeviceCalendarError when the start, or an end that is given, does not parse. Timed events
// use the instants themselves; all-day events use calendar days.
dc::DeviceEventChanges event_changes(const dc::CalendarEvent& event) {
  const auto start = core::time::parse_rfc3339(event.start_at);
  if (!start) throw DeviceCalendarError("Invalid start date.");
  std::optional<core::time::Instant> end;
  if (event.end_at) {
    end = core::time::parse_rfc3339(*event.end_at);
    if (!end) throw DeviceCalendarError("Invalid end date.");
  }
  dc::DeviceEventChanges changes;
  changes.all_day = event.all_day;
  if (!event.all_day) {
    changes.start = start->seconds;
    // A missing end, or one that is not after the start, is replaced by the default length. An
    // event that starts and ends at the same second therefore still gets a duration.
    changes.end = end && end->seconds > start->seconds ? end->seconds : start->seconds + kDefaultEventSeconds;
    return changes;
  }
  const dc::Day start_day = written_day(event.start_at, "Invalid start date.");
  // end_day is the first day after the event. A start on 1 May without an end gives 2 May; an end
  // written as 3 May makes the event cover 1 and 2 May.
  dc::Day end_day = start_day + 1;
  if (end) {
    const dc::Day given = written_day(*event.end_at, "Invalid end date.");
    if (given > start_day) end_day = given;
  }
  changes.start_day = start_day;
  changes.end_day = end_day;
  changes.start = dc::local_midnight(start_day);
  // Both bounds come from local midnights because a day with a clock change is not 86,400 seconds
  // long. Subtracting one second makes the event end at 23:59:59 on its last day.
  changes.end = dc::local_midnight(end_day) - 1;
  return changes;
}

// Without a readable occurrence number in external_uid, the event is looked up by device_id alone.
// Otherwise the store is searched around that time for the one occurrence that matches, and
// nothing is returned if none does.
std::optional<dc::DeviceEvent> resolve(dc::DeviceCalendarStore& store, const std::string& device_id,
                                       const std::optional<std::string>& external_uid,
                                       const std::optional<std::string>& start_at) {
  constexpr std::string_view kMarker = ":occurrence:";
  std::optional<std::int64_t> occurrence;
  if (external_uid) {
    if (auto at = external_uid->rfind(kMarker); at != std::string::npos) {
      occurrence = parse_i64(std::string_view(*external_uid).substr(at + kMarker.size()));
    }
  }
  if (!occurrence) return store.event_with_identifier(device_id);
  // A moved occurrence may lie far from its original date, so a start more than a day away gets a
  // search window of its own. With occurrence 1,700,000,000 and start 1,700,200,000, both times
  // are searched.
  std::vector<std::int64_t> candidates{*occurrence};
  if (start_at) {
    if (auto s = core::time::parse_rfc3339(*start_at);
        s && std::llabs(static_cast<long long>(s->seconds) - static_cast<long long>(*occurrence)) > 86'400) {
      candidates.push_back(s->seconds);
    }
  }
  for (std::int64_t c : candidates) {
    for (auto& e : store.events(c - kResolveWindowSeconds, c + kResolveWindowSeconds, std::nullopt)) {
      // The match is made against the original occurrence in both windows, not against the
      // window's centre. Fractions are cut off, so 1700000000.75 matches 1700000000.
      if (e.event_identifier == device_id && e.occurrence_date &&
          static_cast<std::int64_t>(std::trunc(*e.occurrence_date)) == *occurrence) {
        return std::move(e);
      }
    }
  }
  return std::nullopt;
}

WrittenEvent write(const dc::CalendarEvent& event, const std::optional<std::string>& device_id,
                   const std::optional<std::string>& calendar_id, const std::optional<std::string>& device_start_at) {
  auto store = dc::new_device_calendar_store();
  require_access(*store);
  // Dates are converted before a calendar is chosen, so an invalid one fails before anything is
  // saved.
  dc::DeviceEventChanges changes = event_changes(event);
  std::optional<dc::DeviceEvent> existing;
  std::string target_calendar;
  if (!device_id) {
    std::optional<dc::DeviceCalendarInfo> chosen;
    // A requested calendar that is unknown or read-only is not an error; the default calendar is
    // used in its place.
    if (calendar_id) {
      chosen = store->calendar(*calendar_id);
      if (chosen && !chosen->allows_modifications) chosen.reset();
    }
    if (!chosen) {
      chosen = store->default_calendar();
      if (!chosen || !chosen->allows_modifications) {
        throw DeviceCalendarError("No writable calendar is available on this computer.");
      }
    }
    target_calendar = chosen->id;
  } else {
    existing = resolve(*store, *device_id, event.external_uid, device_start_at);
    if (!existing) throw DeviceCalendarError("The device calendar event is no longer available.");
    if (existing->calendar_id && existing->calendar_allows_modifications == false) {
      throw DeviceCalendarError("This device calendar is read-only.");
    }
    target_calendar = existing->calendar_id.value_or("");
  }
  changes.title = std::string(core::text::trim(event.title));
  const std::string notes(core::text::trim(event.description));
  if (!notes.empty()) changes.notes = notes;
  const dc::DeviceEvent saved = store->save(existing, target_calendar, changes);
  if (!saved.event_identifier) throw DeviceCalendarError("The saved event has no identifier.");
  // Callers should keep these identifiers, since resolve needs them to find this event later.
  return {*saved.event_identifier, dc::external_uid(saved)};
}

// An event that can no longer be found counts as removed and raises no error.
void remove(const std::string& device_id, const std::optional<std::string>& external_uid,
            const std::optional<std::string>& start_at) {
  auto store = dc::new_device_calendar_store();
  require_access(*store);
  if (auto found = resolve(*store, device_id, external_uid, start_at)) store->remove(*found);
}

bool ChangeObserver::observe(std::function<void()> emit) {
  // The exchange lets one caller through even if several arrive together. Later calls return false
  // and their emit is dropped.
  if (observing_.exchange(true)) return false;
  // The thread owns emit and is detached, so the caller does not wait for the watch to end. The
  // store lives until watch_changes returns.
  std::thread([emit = std::move(emit)]() mutable {
    try {
      dc::new_device_calendar_store()->watch_changes(std::move(emit));
    } catch (const std::exception&) {
      // Without a calendar service there is nothing to watch.
    }
  }).detach();
  return true;
}

ChangeObserver& process_observer() {
  static auto* observer = new ChangeObserver();
  return *observer;
}

}  // namespace tamsu::desktop::digest_calendar_sync

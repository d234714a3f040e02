/*
 * Turns calendar events and device calendars into JSON text and reads events back from it. Reading
 * runs one table of keys, whose small lambdas each fill one field of a local event that is then
 * returned. Both event overloads of to_json_text write through write_event, so a single event and
 * a list element have the same shape. The list overload first adds up estimated sizes and reserves
 * the output in one step.
 */
#include "tamsu/desktop/digest_calendar/calendar_event.hpp"

#include "tamsu/core/json/nullable.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::desktop::digest_calendar {

namespace json = core::json;

namespace {

std::optional<std::string> opt_string(const json::Value& v) { return json::read_optional(v, json::read_string); }

// Absent values take two forms here. endAt, reminderAt and externalUid go through json::nullable
// whether or not they hold a value, while the deviceId, calendarId and modifiedAt keys are left
// out altogether when unset.
void write_event(json::Writer& w, const CalendarEvent& e) {
  w.begin_object().key("id").string(e.id).key("title").string(e.title).key("startAt").string(e.start_at);
  json::nullable(w, "endAt", e.end_at);
  json::nullable(w, "reminderAt", e.reminder_at);
  w.key("allDay").boolean(e.all_day).key("description").string(e.description).key("sourceIds").begin_array();
  for (const auto& s : e.source_ids) w.string(s);
  w.end_array();
  json::nullable(w, "externalUid", e.external_uid);
  w.key("revision").i64(e.revision);
  if (e.device_id) w.key("deviceId").string(*e.device_id);
  if (e.calendar_id) w.key("calendarId").string(*e.calendar_id);
  if (e.modified_at) w.key("modifiedAt").string(*e.modified_at);
  w.end_object();
}

// About the text of one event: its values and the keys around them. A year
// of occurrences is megabytes of text, which then grows once instead of
// being copied at every doubling.
std::size_t estimated_size(const CalendarEvent& e) {
  // An unset value counts as four characters, the length of the word null.
  auto size = [](const std::optional<std::string>& s) { return s ? s->size() : 4; };
  std::size_t n = 192 + e.id.size() + e.title.size() + e.start_at.size() + e.description.size() + size(e.end_at) +
                  size(e.reminder_at) + size(e.external_uid) + size(e.device_id) + size(e.calendar_id) +
                  size(e.modified_at);
  // The three extra characters are two quotes and a comma. Escapes are not counted, so the sum is
  // an estimate; if the text runs longer, the string simply grows.
  for (const auto& s : e.source_ids) n += s.size() + 3;
  return n;
}

}  // namespace

// The lambdas write into e by reference while read_struct runs. A field whose lambda is not called
// keeps the value that a fresh CalendarEvent starts with.
CalendarEvent read_calendar_event(const json::Value& value) {
  CalendarEvent e;
  json::read_struct(
      value, "CalendarEvent",
      {
          {"id", json::Required, [&](const json::Value& x) { e.id = json::read_string(x); }},
          {"title", json::Required, [&](const json::Value& x) { e.title = json::read_string(x); }},
          {"startAt", json::Required, [&](const json::Value& x) { e.start_at = json::read_string(x); }},
          {"endAt", json::Optional, [&](const json::Value& x) { e.end_at = opt_string(x); }},
          {"reminderAt", json::Optional, [&](const json::Value& x) { e.reminder_at = opt_string(x); }},
          {"allDay", json::Defaulted, [&](const json::Value& x) { e.all_day = json::read_bool(x); }},
          {"description", json::Defaulted, [&](const json::Value& x) { e.description = json::read_string(x); }},
          {"sourceIds", json::Defaulted, [&](const json::Value& x) { e.source_ids = json::read_string_list(x); }},
          {"externalUid", json::Optional, [&](const json::Value& x) { e.external_uid = opt_string(x); }},
          {"revision", json::Required, [&](const json::Value& x) { e.revision = json::read_i64(x); }},
          {"deviceId", json::Defaulted, [&](const json::Value& x) { e.device_id = opt_string(x); }},
          {"calendarId", json::Defaulted, [&](const json::Value& x) { e.calendar_id = opt_string(x); }},
          {"modifiedAt", json::Defaulted, [&](const json::Value& x) { e.modified_at = opt_string(x); }},
      },
      {.positional = true});
  return e;
}

std::string to_json_text(const CalendarEvent& event) {
  std::string out;
  json::Writer w(out);
  write_event(w, event);
  return out;
}

std::string to_json_text(const std::vector<CalendarEvent>& events) {
  std::string out;
  // Two characters for the array's brackets, which is all that an empty list needs.
  std::size_t expected = 2;
  for (const auto& e : events) expected += estimated_size(e);
  out.reserve(expected);
  json::Writer w(out);
  w.begin_array();
  for (const auto& e : events) write_event(w, e);
  w.end_array();
  return out;
}

std::string to_json_text(const std::vector<DeviceCalendar>& calendars) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& c : calendars) {
    w.begin_object().key("id").string(c.id).key("title").string(c.title);
    w.key("allowsModifications").boolean(c.allows_modifications).end_object();
  }
  w.end_array();
  return out;
}

}  // namespace tamsu::desktop::digest_calendar

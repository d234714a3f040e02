/*
 * Pins down how a calendar event is read from JSON and written back. Text goes through json::parse
 * and read_calendar_event, and failures come back through error_of as strings whose opening words
 * are compared. A record may arrive as a positional array or as a keyed object, and the two forms
 * treat absent fields differently, so each has its own test.
 */
#include "tamsu/desktop/digest_calendar/calendar_event.hpp"

#include <gtest/gtest.h>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/testing/error_of.hpp"

namespace tamsu::desktop::digest_calendar {
namespace {

using tamsu::testing::error_of;
namespace json = tamsu::core::json;

CalendarEvent read(const std::string& text) { return read_calendar_event(json::parse(text)); }

TEST(CalendarEventRecord, ArrayLengthsAndTheReadersSentences) {
  // Positions follow the record's field order; the fourteenth value exists just to overrun the 13
  // fields.
  const std::vector<std::string> values = {
      R"("id")",  R"("t")",   R"("2024-05-01T09:00:00Z")", "null", "null", "true", R"("d")", R"(["s"])", R"("u")", "7",
      R"("dev")", R"("cal")", R"("2024-05-01T00:00:00Z")", "1"};
  auto array_of = [&](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + values[i];
    return out + "]";
  };
  const std::string length = "invalid length ";
  // With 5 or 6 elements the reported length is 8, because positions 5 to 7 (all-day flag,
  // description, source ids) fall back to defaults and the first gap that fails is position 8.
  // Position 4 has no such fallback, even though null is accepted there.
  struct Case {
    std::size_t count;
    std::string error;
  } cases[] = {
      {4, length + "4, expected struct CalendarEvent with 13 elements"},
      {5, length + "8, expected struct CalendarEvent with 13 elements"},
      {6, length + "8, expected struct CalendarEvent with 13 elements"},
      {9, length + "9, expected struct CalendarEvent with 13 elements"},
      {10, ""},
      {13, ""},
      {14, length + "14, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    std::string got = error_of([&] { read(array_of(c.count)); });
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.count;
    // An empty expected prefix matches whatever came back, so success needs this separate check.
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.count;
    }
  }
  const CalendarEvent ten = read(array_of(10));
  EXPECT_EQ(ten.revision, 7);
  EXPECT_EQ(ten.source_ids, std::vector<std::string>{"s"});
  // Ten elements end at the revision, so the three trailing optional fields stay unset.
  EXPECT_FALSE(ten.device_id || ten.calendar_id || ten.modified_at);
  EXPECT_EQ(read(array_of(13)).modified_at, "2024-05-01T00:00:00Z");
}

TEST(CalendarEventRecord, ObjectFormRules) {
  const CalendarEvent minimal = read(R"({"id":"a","title":"b","startAt":"c","revision":-3,"extra":1})");
  EXPECT_EQ(minimal.revision, -3);
  EXPECT_FALSE(minimal.all_day);
  // Absent endAt, reminderAt and externalUid are written as null, while the device id, calendar id
  // and modified time are left out altogether. The unknown key "extra" is dropped.
  EXPECT_EQ(to_json_text(minimal),
            R"({"id":"a","title":"b","startAt":"c","endAt":null,"reminderAt":null,"allDay":false,)"
            R"("description":"","sourceIds":[],"externalUid":null,"revision":-3})");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"a","title":"b","startAt":"c"})", "missing field `revision`"},
      {R"({"id":"a","id":"b","title":"b","startAt":"c","revision":1})", "duplicate field `id`"},
      {R"({"id":"a","title":"b","startAt":"c","revision":9223372036854775808})", "invalid value"},
      {R"({"id":"a","title":"b","startAt":"c","revision":1.5})", "invalid type"},
      {R"({"id":"a","title":7,"startAt":"c","revision":1})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of([&] { read(c.text); });
    EXPECT_EQ(got.substr(0, std::string(c.error).size()), c.error) << c.text;
  }
  // The largest 64-bit value is accepted; the case above that is one higher is refused rather than
  // wrapped.
  EXPECT_EQ(read(R"({"id":"a","title":"b","startAt":"c","revision":9223372036854775807})").revision, INT64_MAX);
}

}  // namespace
}  // namespace tamsu::desktop::digest_calendar

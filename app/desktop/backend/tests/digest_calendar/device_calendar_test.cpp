/*
 * Runs the calendar access, listing and event commands against a fake device store, then converts
 * device events to records directly. The fixture shares one state object with the store, so a test
 * changes permissions, answers or events there and sees the effect on its next command. The state
 * also records permission requests and queried ranges, which lets the tests check what the
 * commands asked of the store. Time zone matters for all-day events, so it is fixed to Havana.
 */
#include "tamsu/desktop/digest_calendar/device_calendar.hpp"
#include "tamsu/core/text/digest.hpp"
#include "tamsu/desktop/skill_library/bundle_review.hpp"

#include <gtest/gtest.h>

#include "digest_calendar/fake_calendar_store.hpp"
#include "fake_app.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/digest_calendar/commands.hpp"
#include "tamsu/testing/error_of.hpp"

namespace tamsu::desktop::digest_calendar {
namespace {

using namespace tamsu::desktop::digest_calendar::test;
using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using tamsu::desktop::testing::ok;
using tamsu::testing::error_of;

constexpr std::int64_t kMay1 = 1714521600;  // 2024-05-01T00:00:00Z

class DeviceCalendars : public ::testing::Test {
 protected:
  DeviceCalendars() {
    state->calendars = {{"work", "Work", true}, {"home", "Home", false}};
    state->default_calendar = "work";
  }
  // Declared ahead of the store, whose factory receives it. Shared ownership lets the test keep
  // editing the state after the store has it.
  std::shared_ptr<FakeCalendarState> state = std::make_shared<FakeCalendarState>();
  ScopedDeviceCalendarStore store{fake_factory(state)};
  tamsu::core::env::ScopedOverride tz{"TZ", "America/Havana"};
  // Declared last, so the harness is built once the fake store and time zone are in place and is
  // destroyed before they are undone.
  CommandHarness harness{register_commands};
};

// The request count tells a plain status read from a prompt: it stays 0 with request false,
// becomes 1 on the first true, and stays 1 afterwards because access is already granted.
TEST_F(DeviceCalendars, AccessAsksOnlyWhenUndecidedAndAsked) {
  state->access = CalendarAccess::NotDetermined;
  EXPECT_EQ(harness.invoke("desktop_digest_calendar_access", R"({"request":false})"), ok(R"("notDetermined")"));
  EXPECT_EQ(state->requests, 0);
  EXPECT_EQ(harness.invoke("desktop_digest_calendar_access", R"({"request":true})"), ok(R"("granted")"));
  EXPECT_EQ(state->requests, 1);
  EXPECT_EQ(harness.invoke("desktop_digest_calendar_access", R"({"request":true})"), ok(R"("granted")"));
  EXPECT_EQ(state->requests, 1);
  EXPECT_FALSE(harness.invoke("desktop_digest_calendar_access", R"({"request":"yes"})").ok);

  // The member named state is the access value for the case; the fixture's state pointer is still
  // what the loop writes to. An empty answer stands for a prompt nobody responds to, which must
  // end in the timeout message.
  struct Case {
    CalendarAccess state;
    bool can_request;
    std::optional<bool> answer;
    std::string outcome;
  } cases[] = {
      {CalendarAccess::Restricted, false, true,
       "Device calendars need the desktop calendar service (Evolution Data Server). You can import ICS instead."},
      {CalendarAccess::NotDetermined, true, std::nullopt, "Calendar permission request timed out."},
      {CalendarAccess::Denied, true, false,
       "Calendar access is off. Allow Tamsu in Privacy & Security → Calendars, or import ICS."},
  };
  for (const auto& c : cases) {
    state->access = c.state;
    state->can_request = c.can_request;
    state->answer = c.answer;
    EXPECT_EQ(harness.invoke("desktop_digest_calendars"), err(c.outcome));
  }
  state->access = CalendarAccess::Restricted;
  // The access command returns "restricted" as an ordinary result, while listing calendars in the
  // same state is an error.
  EXPECT_EQ(harness.invoke("desktop_digest_calendar_access", R"({"request":true})"), ok(R"("restricted")"));
  // The answer is still false from the last case, so a successful listing shows that granted
  // access does not depend on a new prompt.
  state->access = CalendarAccess::Granted;
  EXPECT_EQ(harness.invoke("desktop_digest_calendars"),
            ok(R"([{"id":"work","title":"Work","allowsModifications":true},)"
               R"({"id":"home","title":"Home","allowsModifications":false}])"));
}

TEST_F(DeviceCalendars, EventQueryLimits) {
  // The ids are spliced in as raw JSON, so callers pass a complete array; the dates are quoted
  // here.
  auto query = [&](const std::string& ids, const std::string& from, const std::string& to) {
    return harness.invoke("desktop_digest_calendar_events",
                          R"({"calendarIds":)" + ids + R"(,"from":")" + from + R"(","to":")" + to + R"("})");
  };
  std::string fifty_one = "[";
  for (int i = 0; i < 51; ++i) fifty_one += std::string(i ? "," : "") + "\"c" + std::to_string(i) + "\"";
  fifty_one += "]";
  const std::string a = "2024-01-01T00:00:00Z";
  // The first two rows also carry bad dates, which shows that the calendar count is checked before
  // the dates are parsed. An empty range is refused like an overlong one, and a repeated id gets
  // the same message as an unknown one.
  struct Case {
    std::string ids, from, to, error;
  } cases[] = {
      {"[]", "bad", "bad", "Choose between one and fifty calendars."},
      {fifty_one, "bad", "bad", "Choose between one and fifty calendars."},
      {R"(["work"])", "bad", a, "Invalid start date."},
      {R"(["work"])", a, "bad", "Invalid end date."},
      {R"(["work"])", a, a, "Choose a range of up to one year."},
      {R"(["work"])", a, "2025-01-01T00:00:01Z", "Choose a range of up to one year."},
      {R"(["work","work"])", a, "2024-02-01T00:00:00Z", "One of the selected calendars is no longer available."},
      {R"(["gone"])", a, "2024-02-01T00:00:00Z", "One of the selected calendars is no longer available."},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.ids, c.from, c.to), err(c.error)) << c.ids << c.from << c.to;
  EXPECT_EQ(query(R"(["work"])", a, "2025-01-01T00:00:00Z"), ok("[]"));  // 366 days exactly
  // The store receives the range as Unix seconds: 1704067200 plus 366 times 86400 is 1735689600.
  // One second more is refused in the table above.
  EXPECT_EQ(state->queries.back(), (std::pair<std::int64_t, std::int64_t>{1704067200, 1735689600}));

  // Starts are one second apart, so all 1000 events fall within the first 17 minutes of the
  // queried day. A thousand is the largest result allowed; the extra event added below turns it
  // into an error instead of a shortened list.
  for (int i = 0; i < 1000; ++i) state->events.push_back(timed_event("e" + std::to_string(i), kMay1 + i));
  auto thousand = query(R"(["work"])", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
  ASSERT_TRUE(thousand.ok);
  EXPECT_EQ(nlohmann::json::parse(thousand.body).size(), 1000u);
  state->events.push_back(timed_event("one-more", kMay1));
  EXPECT_EQ(query(R"(["work"])", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"),
            err("More than 1,000 events. Choose fewer calendars."));
  state->access = CalendarAccess::Denied;
  EXPECT_EQ(query(R"(["work"])", a, "2024-02-01T00:00:00Z"), err("Calendar permission was revoked."));
  // Losing permission is reported without prompting again; no query in this test asks for access.
  EXPECT_EQ(state->requests, 0);
}

TEST(DeviceEventConversion, RecordsOfDeviceEvents) {
  tamsu::core::env::ScopedOverride tz("TZ", "America/Havana");
  // The extra 0.9 seconds must vanish: the expected start is exactly 09:00:00.
  DeviceEvent timed = timed_event("d1", kMay1 + 9 * 3600 + 0.9);
  timed.title = "  ";
  // Reserves 40 bytes that the loop fills with twenty two-byte letters, giving 5010 characters in
  // 5030 bytes. The cut is at 5000 characters, so ten accented letters survive; cutting at 5000
  // bytes would leave five.
  timed.notes = std::string(4990, 'a') + std::string(20 * 2, '\0');
  for (int i = 0; i < 20; ++i) timed.notes->replace(4990 + i * 2, 2, "é");
  timed.last_modified = kMay1 - 10;
  const CalendarEvent got = calendar_event_from_device(timed);
  EXPECT_EQ(got.title, "Event");
  EXPECT_EQ(got.description, std::string(4990, 'a') + "éééééééééé");  // 5,000 characters
  EXPECT_EQ(got.start_at, "2024-05-01T09:00:00Z");
  EXPECT_EQ(got.end_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(got.external_uid, "device:ext-d1");
  // The id is a hash of the external uid, so converting the same device event again yields the
  // same record id.
  EXPECT_EQ(got.id, "calendar-" + tamsu::core::text::sha256_hex("device:ext-d1"));
  EXPECT_EQ(got.device_id, "d1");
  EXPECT_EQ(got.calendar_id, "work");
  EXPECT_EQ(got.modified_at, "2024-04-30T23:59:50Z");
  EXPECT_EQ(got.revision, 0);
  EXPECT_FALSE(got.reminder_at);

  // All-day: local 1 May 00:00 to 23:59:59 (Havana is UTC-4 in May).
  DeviceEvent day = timed_event("d2", kMay1 + 4 * 3600);
  day.all_day = true;
  // The device end is the day's last second, but the record's end is exclusive, hence midnight of
  // 2 May. Local midnight is 04:00 UTC, yet the record keeps the local date and writes it as
  // 00:00:00Z.
  day.end = kMay1 + 4 * 3600 + 86399;
  EXPECT_EQ(calendar_event_from_device(day).start_at, "2024-05-01T00:00:00Z");
  EXPECT_EQ(calendar_event_from_device(day).end_at, "2024-05-02T00:00:00Z");
  // A zero-length all-day event still covers one full day.
  day.end = day.start;
  EXPECT_EQ(calendar_event_from_device(day).end_at, "2024-05-02T00:00:00Z");

  DeviceEvent repeat = timed_event("d3", -86400.5);
  repeat.has_recurrence_rules = true;
  // A repeating event adds its occurrence time to the uid so that occurrences stay distinct. The
  // fraction is cut toward zero, giving -86400 where rounding down would give -86401. With no
  // external identifier, the item identifier is used.
  repeat.occurrence_date = -86400.5;
  repeat.external_identifier.reset();
  EXPECT_EQ(calendar_event_from_device(repeat).external_uid, "device:item-d3:occurrence:-86400");
  repeat.start = 1e15;
  EXPECT_EQ(error_of([&] { calendar_event_from_device(repeat); }), "Invalid event start.");
  // Puts back a valid start so that the conversion gets as far as the out-of-range end.
  repeat.start = 0;
  repeat.end = -1e15;
  EXPECT_EQ(error_of([&] { calendar_event_from_device(repeat); }), "Invalid event end.");
}

}  // namespace
}  // namespace tamsu::desktop::digest_calendar

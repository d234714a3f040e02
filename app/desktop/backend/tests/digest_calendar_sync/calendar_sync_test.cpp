/*
 * Tests how the app's events are written to a device calendar: working out their span, choosing a
 * calendar, finding the event or occurrence to change or delete, and watching for changes. The
 * fixture puts a fake store behind these calls, and its shared state is both the setup and the
 * record of what was saved, removed or queried. The last two tests use the real store instead, in
 * a process of their own, to see which libraries it loads.
 */
#include "tamsu/desktop/digest_calendar_sync/calendar_sync.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "digest_calendar/fake_calendar_store.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/desktop/digest_calendar/device_calendar.hpp"
#include "tamsu/desktop/digest_calendar/device_calendar_store.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/helper_process.hpp"
#include "tamsu/testing/process_state.hpp"
#include "tamsu/testing/session_bus.hpp"

namespace tamsu::desktop::digest_calendar_sync {
namespace {

using namespace tamsu::desktop::digest_calendar;
using namespace tamsu::desktop::digest_calendar::test;
using tamsu::testing::error_of;

constexpr std::int64_t kMay1 = 1714521600;  // 2024-05-01T00:00:00Z

std::string text(std::int64_t seconds) { return tamsu::core::time::format_rfc3339_z({seconds, 0}); }

// The padded title and blank description are deliberate input: what is saved must be "Title" and
// no notes at all.
CalendarEvent record(std::string start, std::optional<std::string> end, bool all_day = false) {
  CalendarEvent e;
  e.id = "c";
  e.title = "  Title  ";
  e.start_at = std::move(start);
  e.end_at = std::move(end);
  e.all_day = all_day;
  e.description = "  ";
  return e;
}

class CalendarWrites : public ::testing::Test {
 protected:
  CalendarWrites() {
    // Only "subscribed" is read-only. The default, "home", is the one a write falls back on.
    state->calendars = {{"work", "Work", true}, {"subscribed", "Subscribed", false}, {"home", "Home", true}};
    state->default_calendar = "home";
  }
  // Declared before the store, whose factory takes it. Both hold the same object, so a test can
  // change the calendars or access between calls.
  std::shared_ptr<FakeCalendarState> state = std::make_shared<FakeCalendarState>();
  ScopedDeviceCalendarStore store{fake_factory(state)};
  tamsu::core::env::ScopedOverride tz{"TZ", "America/Havana"};
};

// A timed event whose end is missing or not after its start lasts 30 minutes, and fractions of a
// second are dropped. An all-day event runs from local midnight to one second before the midnight
// that ends it, its end date being exclusive: May 1 to May 3 stops at 03:59:59Z on May 3, which is
// 23:59:59 on May 2 in Havana.
TEST_F(CalendarWrites, TheSpanOfTimedAndAllDayEvents) {
  struct Case {
    const char* name;
    CalendarEvent event;
    std::string start, end;
  } cases[] = {
      {"no end", record("2024-05-01T09:00:00Z", std::nullopt), "2024-05-01T09:00:00Z", "2024-05-01T09:30:00Z"},
      {"end at start", record("2024-05-01T09:00:00Z", "2024-05-01T09:00:00Z"), "2024-05-01T09:00:00Z",
       "2024-05-01T09:30:00Z"},
      {"end before", record("2024-05-01T09:00:00Z", "2024-05-01T08:00:00Z"), "2024-05-01T09:00:00Z",
       "2024-05-01T09:30:00Z"},
      {"timed", record("2024-05-01T09:00:00.7+02:00", "2024-05-01T10:00:00+02:00"), "2024-05-01T07:00:00Z",
       "2024-05-01T08:00:00Z"},
      {"one day", record("2024-05-01T00:00:00Z", std::nullopt, true), "2024-05-01T04:00:00Z", "2024-05-02T03:59:59Z"},
      {"two days", record("2024-05-01T00:00:00Z", "2024-05-03T00:00:00Z", true), "2024-05-01T04:00:00Z",
       "2024-05-03T03:59:59Z"},
      {"own offset", record("2024-05-01T00:00:00+02:00", std::nullopt, true), "2024-05-01T04:00:00Z",
       "2024-05-02T03:59:59Z"},
      {"no midnight", record("2023-03-12T00:00:00Z", std::nullopt, true), "2023-03-12T00:00:00Z",
       "2023-03-13T03:59:59Z"},
      {"twice midnight", record("2023-11-04T00:00:00Z", std::nullopt, true), "2023-11-04T04:00:00Z",
       "2023-11-05T03:59:59Z"},
  };
  // The all-day cases use the date as written, whatever its offset: midnight of May 1 at +02:00 is
  // still April 30 in UTC but counts as May 1. On 2023-03-12, which has no local midnight, the
  // start falls back to midnight UTC.
  for (const auto& c : cases) {
    const auto changes = event_changes(c.event);
    EXPECT_EQ(text(changes.start), c.start) << c.name;
    EXPECT_EQ(text(changes.end), c.end) << c.name;
  }
  EXPECT_EQ(error_of([] { event_changes(record("tomorrow", std::nullopt)); }), "Invalid start date.");
  EXPECT_EQ(error_of([] { event_changes(record("2024-05-01T09:00:00Z", "later")); }), "Invalid end date.");
}

TEST_F(CalendarWrites, CreateChoosesAWritableCalendar) {
  const WrittenEvent written =
      write(record("2024-05-01T09:00:00Z", std::nullopt), std::nullopt, std::string("subscribed"), std::nullopt);
  EXPECT_EQ(written, (WrittenEvent{"fake-1", "device:ext-fake-1"}));
  EXPECT_EQ(state->events.back().calendar_id, "home");  // the read-only one is passed over
  EXPECT_EQ(state->saved.back().title, "Title");
  EXPECT_FALSE(state->saved.back().notes);
  write(record("2024-05-01T09:00:00Z", std::nullopt), std::nullopt, std::string("work"), std::nullopt);
  EXPECT_EQ(state->events.back().calendar_id, "work");

  // With a read-only default the write fails although "work" and "home" are writable: no other
  // calendar is searched for. Having no default ends the same way.
  state->default_calendar = "subscribed";
  EXPECT_EQ(
      error_of([&] { write(record("2024-05-01T09:00:00Z", std::nullopt), std::nullopt, std::nullopt, std::nullopt); }),
      "No writable calendar is available on this computer.");
  state->default_calendar.reset();
  EXPECT_EQ(
      error_of([&] { write(record("2024-05-01T09:00:00Z", std::nullopt), std::nullopt, std::nullopt, std::nullopt); }),
      "No writable calendar is available on this computer.");
  state->access = CalendarAccess::NotDetermined;
  // The start "x" is no date, yet the permission error is the one reported, so access is checked
  // before the event is read. A write does not ask for permission either, as the request count
  // shows.
  EXPECT_EQ(error_of([&] { write(record("x", std::nullopt), std::nullopt, std::nullopt, std::nullopt); }),
            "Calendar permission was revoked.");
  EXPECT_EQ(state->requests, 0);
}

TEST_F(CalendarWrites, UpdatesAndDeletesFindTheirTarget) {
  DeviceEvent readonly = timed_event("ro", kMay1, "subscribed");
  readonly.calendar_allows_modifications = false;
  state->events = {timed_event("plain", kMay1), readonly};
  // The three occurrences share the id "series" and lie a day apart, so only the occurrence date
  // tells them apart.
  for (int day = 0; day < 3; ++day) {
    DeviceEvent occurrence = timed_event("series", kMay1 + day * 86400);
    occurrence.has_recurrence_rules = true;
    occurrence.occurrence_date = kMay1 + day * 86400;
    state->events.push_back(occurrence);
  }
  const auto saves = state->saved.size();
  EXPECT_EQ(error_of([&] {
              write(record("2024-05-01T09:00:00Z", std::nullopt), std::string("ro"), std::nullopt, std::nullopt);
            }),
            "This device calendar is read-only.");
  // The refusal comes before the store is asked to save.
  EXPECT_EQ(state->saved.size(), saves);
  EXPECT_EQ(error_of([&] {
              write(record("2024-05-01T09:00:00Z", std::nullopt), std::string("gone"), std::nullopt, std::nullopt);
            }),
            "The device calendar event is no longer available.");

  // Resolves against a new store each time and returns the occurrence date found, or nothing.
  auto by = [&](const std::optional<std::string>& uid, const std::optional<std::string>& start) {
    auto found = resolve(*new_device_calendar_store(), "series", uid, start);
    return found ? std::optional<double>(found->occurrence_date) : std::nullopt;
  };
  const std::string second = "device:ext-series:occurrence:" + std::to_string(kMay1 + 86400);
  EXPECT_EQ(by(second, std::nullopt), kMay1 + 86400);
  // The search reaches two days, 172800 seconds, to either side of the wanted occurrence: for May
  // 2, from April 30 to May 4.
  EXPECT_EQ(state->queries.back(),
            (std::pair<std::int64_t, std::int64_t>{kMay1 + 86400 - 172800, kMay1 + 86400 + 172800}));
  // Far from the start text too: only the occurrence's window and the text's are looked at.
  const std::string far = "device:ext-series:occurrence:" + std::to_string(kMay1 + 10 * 86400);
  // An occurrence ten days on has nothing in its window, and the result is empty; falling back to
  // the first of the series would change the wrong day.
  EXPECT_EQ(by(far, std::nullopt), std::nullopt);
  // A plus sign still makes an integer. The start text points to May 6, whose window misses the
  // series, but the occurrence's own window finds May 1.
  EXPECT_EQ(by("device:ext-series:occurrence:+" + std::to_string(kMay1), text(kMay1 + 5 * 86400)), kMay1);
  // Not an integer after the marker: the plain lookup.
  EXPECT_EQ(by("device:ext-series:occurrence:12x", std::nullopt), kMay1);
  EXPECT_EQ(by(std::nullopt, std::nullopt), kMay1);

  remove("series", second, std::nullopt);
  EXPECT_EQ(state->removed, std::vector<std::string>{"series"});
  remove("gone", std::nullopt, std::nullopt);  // nothing to remove is no failure
  EXPECT_EQ(state->removed.size(), 1u);
  // An error from the store reaches the caller with its text unchanged.
  state->save_error = "The calendar refused it.";
  EXPECT_EQ(error_of([&] {
              write(record("2024-05-01T09:00:00Z", std::nullopt), std::string("plain"), std::nullopt, std::nullopt);
            }),
            "The calendar refused it.");
}

TEST_F(CalendarWrites, OneObserverPerSlotAndOneEventPerChange) {
  ChangeObserver observer;
  // Atomic because the callback may run on a thread other than the test's.
  std::atomic<int> emitted{0};
  EXPECT_TRUE(observer.observe([&] { ++emitted; }));
  // A second observer is turned away while the first holds the slot. Its callback must not run
  // either, or the two changes below would count four.
  EXPECT_FALSE(observer.observe([&] { ++emitted; }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The watcher is registered some time after observe returns, so the test polls for it, taking
  // the state's mutex anew on each pass to let the other side in.
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard lock(state->mutex);
    if (state->watchers.size() == 1) break;
  }
  ASSERT_EQ(state->watchers.size(), 1u);
  state->change();
  state->change();
  // Read without waiting, so change() has to run the callback before it returns.
  EXPECT_EQ(emitted.load(), 2);
}

// On a bus where the calendar service neither runs nor can be started (most
// desktops), the watch and the access checks answer as ever without opening
// EDS's library or those it needs. In a process of its own, whose bus has
// never met the service.
TEST(CalendarWithoutTheService, TheWatchAndTheAccessCheckOpenNoCalendarLibrary) {
  // Starts the helper test below in a new process and expects exit code 0. Its DISABLED_ prefix
  // keeps it out of an ordinary run, where earlier tests could already have loaded the libraries.
  EXPECT_EQ(tamsu::testing::run_helper("CalendarWithoutTheServiceHelper.DISABLED_Watch"), 0);
}

TEST(CalendarWithoutTheServiceHelper, DISABLED_Watch) {
  tamsu::testing::private_session_bus();
  make_eds_calendar_store()->watch_changes([] { ADD_FAILURE() << "a change without a calendar"; });
  EXPECT_EQ(access_status(true), "restricted");
  EXPECT_EQ(error_of([] { calendars(); }),
            "Device calendars need the desktop calendar service (Evolution Data Server). You can import ICS instead.");
  // Has to come last, after the watch and both access checks have had their chance to load
  // something. The names are beginnings of library names, looked for in what this process has
  // mapped.
  for (const char* library : {"libecal-", "libedataserver-", "libical", "libcamel-", "libnss3"})
    EXPECT_FALSE(tamsu::testing::maps_library(::getpid(), library)) << library;
}

}  // namespace
}  // namespace tamsu::desktop::digest_calendar_sync

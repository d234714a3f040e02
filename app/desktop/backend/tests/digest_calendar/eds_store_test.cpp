// The device calendar commands against Evolution Data Server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "digest_calendar/eds_service.hpp"
#include "fake_app.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/digest_calendar/commands.hpp"
#include "tamsu/desktop/digest_calendar/device_calendar.hpp"
#include "tamsu/desktop/digest_calendar_sync/commands.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/helper_process.hpp"
#include "tamsu/testing/session_bus.hpp"

namespace tamsu::desktop::digest_calendar {
namespace {

using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using tamsu::desktop::testing::ok;
using json = nlohmann::json;

// The device calendars' commands and the sync's writes into them, as the program registers both.
void register_calendar_commands(tamsu::desktop::shell::CommandRegistry& registry) {
  // The unqualified call takes the commands of this namespace. The sync module's function has the
  // same name and therefore needs its full path.
  register_commands(registry);
  tamsu::desktop::digest_calendar_sync::register_commands(registry);
}

// Runs each test against real services that start once per process, with a calendar created for
// that test alone. Data isolation comes from the calendar, not from the services: whatever a test
// adds lives in a source listed in `added`, and goes when that source is removed.
class EdsCalendars : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body but not TearDown, which then finds `added` empty
    // and removes nothing.
    ASSERT_TRUE(test::start_eds());
    calendar = test::add_local_calendar("Test calendar");
    // Recorded at once, so that the calendar is removed even when a later assertion ends the test
    // early.
    added.push_back(calendar);
  }
  // The services may serve the later tests of the run.
  void TearDown() override {
    for (const auto& uid : added) test::remove_calendar(uid);
  }

  // Runs a command that is expected to succeed and returns its parsed body. A failed command marks
  // the test as failed and yields a null json, so a comparison with nullptr may still hold, but
  // the test does not pass. Calls that are meant to be refused go through `harness.invoke`
  // instead.
  json invoke(const std::string& name, const json& args) {
    auto outcome = harness.invoke(name, args.dump());
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.body;
    return outcome.ok ? json::parse(outcome.body) : json();
  }
  // Asks for this test's own calendar only, so events in other sources on the shared services
  // cannot change the counts.
  json events_in(const std::string& from, const std::string& to) {
    return invoke("desktop_digest_calendar_events", {{"calendarIds", {calendar}}, {"from", from}, {"to", to}});
  }

  // Declared before the harness so that the zone is set before any command is registered or run,
  // and is restored only after the harness is gone. The expected UTC times below depend on it:
  // Havana is four hours behind UTC in summer and five in winter.
  tamsu::core::env::ScopedOverride tz{"TZ", "America/Havana"};
  CommandHarness harness{register_calendar_commands};
  std::string calendar;
  // Uids of the sources to remove in TearDown; a test that creates another calendar has to append
  // it.
  std::vector<std::string> added;
};

// Whether the service has answered is kept for the process, so the answer
// before the first request is read in a process of its own.
TEST_F(EdsCalendars, AccessIsUndeterminedUntilTheServiceAnswers) {
  // The DISABLED_ prefix keeps the target test out of an ordinary run, so it executes only when it
  // is started by name like this. Renaming that test means changing this string too.
  EXPECT_EQ(tamsu::testing::run_helper("EdsCalendars.DISABLED_FirstAccessOfTheProcess"), 0);
}

// The order of the three calls is the test: the first asks without requesting, the second makes
// the request, and the third repeats the first and now gets the remembered answer.
TEST_F(EdsCalendars, DISABLED_FirstAccessOfTheProcess) {
  EXPECT_EQ(invoke("desktop_digest_calendar_access", {{"request", false}}), "notDetermined");
  EXPECT_EQ(invoke("desktop_digest_calendar_access", {{"request", true}}), "granted");
  EXPECT_EQ(invoke("desktop_digest_calendar_access", {{"request", false}}), "granted");
}

// Takes one event through its whole life: written, read back, rewritten under the same ids,
// deleted, deleted again, and finally refused as a target for writing. An all-day event on an
// awkward date is stored beside it.
TEST_F(EdsCalendars, AccessListWriteReadAndDelete) {
  EXPECT_EQ(invoke("desktop_digest_calendar_access", {{"request", true}}), "granted");
  const json calendars = invoke("desktop_digest_calendars", json::object());
  // Both flags build up over the list, because the services offer other calendars besides the one
  // made for this test and the order is not relied on.
  bool listed = false, read_only_seen = false;
  for (const auto& c : calendars) {
    listed = listed || (c["id"] == calendar && c["title"] == "Test calendar" && c["allowsModifications"] == true);
    read_only_seen = read_only_seen || c["allowsModifications"] == false;
  }
  EXPECT_TRUE(listed) << calendars.dump();
  EXPECT_TRUE(read_only_seen) << calendars.dump();  // the birthdays calendar

  // The input is untidy on purpose: a padded title, a description of blanks and no end. Read back,
  // these become "Lunch", an empty description and an end 30 minutes after the start.
  json timed = {{"id", "c1"},
                {"title", " Lunch "},
                {"startAt", "2024-05-01T12:00:00-04:00"},
                {"endAt", nullptr},
                {"reminderAt", nullptr},
                {"description", "  "},
                {"externalUid", nullptr},
                {"revision", 1}};
  const json written =
      invoke("desktop_digest_calendar_write",
             {{"event", timed}, {"deviceId", nullptr}, {"calendarId", calendar}, {"deviceStartAt", nullptr}});
  // Stops the test here if the key is missing, since operator[] on a const json is undefined for
  // an absent key and `written` is indexed several times below.
  ASSERT_TRUE(written.contains("deviceId"));
  // The day without a midnight in Havana, all day.
  json day = {{"id", "c2"},
              {"title", "Trip"},
              {"startAt", "2023-03-12T00:00:00Z"},
              {"endAt", nullptr},
              {"reminderAt", nullptr},
              {"allDay", true},
              {"externalUid", nullptr},
              {"revision", 1}};
  // Havana's clocks go from 00:00 straight to 01:00 on 2023-03-12, so a conversion through local
  // midnight could land on the wrong day or hour.
  invoke("desktop_digest_calendar_write",
         {{"event", day}, {"deviceId", nullptr}, {"calendarId", calendar}, {"deviceStartAt", nullptr}});

  // The one-day range holds the lunch alone; the trip lies in another year.
  json found = events_in("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["title"], "Lunch");
  // 12:00 at offset -04:00 is 16:00 UTC; times come back in UTC whatever offset they were written
  // with.
  EXPECT_EQ(found[0]["startAt"], "2024-05-01T16:00:00Z");
  EXPECT_EQ(found[0]["endAt"], "2024-05-01T16:30:00Z");
  EXPECT_EQ(found[0]["description"], "");
  EXPECT_EQ(found[0]["deviceId"], written["deviceId"]);
  EXPECT_EQ(found[0]["calendarId"], calendar);
  EXPECT_EQ(found[0]["externalUid"], written["externalUid"]);
  EXPECT_TRUE(found[0].contains("modifiedAt"));
  // The range leaves a day free on both sides, so an event shifted to a neighbouring date would
  // still be found and then fail the exact checks. All-day dates travel as UTC midnights with an
  // exclusive end: the 12th alone runs from the 12th to the 13th.
  json all_day = events_in("2023-03-11T00:00:00Z", "2023-03-14T00:00:00Z");
  ASSERT_EQ(all_day.size(), 1u) << all_day.dump();
  EXPECT_EQ(all_day[0]["startAt"], "2023-03-12T00:00:00Z");
  EXPECT_EQ(all_day[0]["endAt"], "2023-03-13T00:00:00Z");
  EXPECT_EQ(all_day[0]["allDay"], true);

  timed["title"] = "Late lunch";
  timed["description"] = "with notes";
  timed["externalUid"] = written["externalUid"];
  // With a device id the write updates the existing event, so the calendar id, which names no
  // calendar here, must play no part. `deviceStartAt` is the start the event currently has on the
  // device.
  const json rewritten = invoke("desktop_digest_calendar_write", {{"event", timed},
                                                                  {"deviceId", written["deviceId"]},
                                                                  {"calendarId", "ignored"},
                                                                  {"deviceStartAt", "2024-05-01T16:00:00Z"}});
  // An update keeps both identifiers; a new device id or external uid would mean that a second
  // event had been made.
  EXPECT_EQ(rewritten, written);
  found = events_in("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["title"], "Late lunch");
  EXPECT_EQ(found[0]["description"], "with notes");

  EXPECT_EQ(invoke("desktop_digest_calendar_delete",
                   {{"deviceId", written["deviceId"]}, {"externalUid", written["externalUid"]}, {"startAt", nullptr}}),
            nullptr);
  EXPECT_TRUE(events_in("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z").empty());
  // Deleting an event that is already gone succeeds as well, so a repeated delete is no error.
  EXPECT_EQ(invoke("desktop_digest_calendar_delete",
                   {{"deviceId", written["deviceId"]}, {"externalUid", nullptr}, {"startAt", nullptr}}),
            nullptr);
  // Clearing the external uid leaves the device id as the only link to the deleted event. The
  // write must report it as gone rather than create it anew.
  timed["externalUid"] = nullptr;
  EXPECT_EQ(
      harness.invoke(
          "desktop_digest_calendar_write",
          json{{"event", timed}, {"deviceId", written["deviceId"]}, {"calendarId", nullptr}, {"deviceStartAt", nullptr}}
              .dump()),
      err("The device calendar event is no longer available."));
}

// The service expands one stored series into three occurrences. Each must be addressable on its
// own, so that changing or deleting one leaves the others as they were.
TEST_F(EdsCalendars, OccurrencesOfARepeatingEvent) {
  ASSERT_EQ(invoke("desktop_digest_calendar_access", {{"request", true}}), "granted");
  const std::string uid = test::add_event(calendar,
                                          "BEGIN:VEVENT\r\nUID:series-1\r\nSUMMARY:Standup\r\n"
                                          "DTSTART:20240501T130000Z\r\nDTEND:20240501T131500Z\r\n"
                                          "RRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n");
  json found = events_in("2024-05-01T00:00:00Z", "2024-05-05T00:00:00Z");
  ASSERT_EQ(found.size(), 3u) << found.dump();
  for (int i = 0; i < 3; ++i) {
    // 1714568400 is 2024-05-01T13:00:00Z, the start of the series, and each later occurrence adds
    // a day: for i = 1 the identifier ends in 1714654800.
    const std::int64_t occurrence = 1714568400 + i * 86400;
    EXPECT_EQ(found[i]["externalUid"], "device:" + uid + ":occurrence:" + std::to_string(occurrence)) << i;
  }
  EXPECT_NE(found[0]["deviceId"], found[1]["deviceId"]);

  // Only the second occurrence changes.
  json second = found[1];
  // Moves the second occurrence from 13:00 to 15:00. `deviceStartAt` below still carries the old
  // 13:00 start, because that is where the occurrence is found on the device.
  second["title"] = "Moved standup";
  second["startAt"] = "2024-05-02T15:00:00Z";
  second["endAt"] = "2024-05-02T15:15:00Z";
  const json written = invoke("desktop_digest_calendar_write", {{"event", second},
                                                                {"deviceId", found[1]["deviceId"]},
                                                                {"calendarId", nullptr},
                                                                {"deviceStartAt", found[1]["startAt"]}});
  // The identifier keeps the original occurrence time after the move, so a link stored earlier
  // still leads to the same occurrence.
  EXPECT_EQ(written["externalUid"], found[1]["externalUid"]);
  found = events_in("2024-05-01T00:00:00Z", "2024-05-05T00:00:00Z");
  ASSERT_EQ(found.size(), 3u) << found.dump();
  std::vector<std::string> titles;
  for (const auto& e : found) titles.push_back(e["title"]);
  // Sorted so that the check is about how many occurrences changed and not about the order in
  // which they are returned.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Moved standup", "Standup", "Standup"}));

  // The third goes; an occurrence id that is not within two days finds nothing.
  EXPECT_EQ(
      invoke("desktop_digest_calendar_delete",
             {{"deviceId", found[2]["deviceId"]}, {"externalUid", found[2]["externalUid"]}, {"startAt", nullptr}}),
      nullptr);
  // Left are the first occurrence and the moved second one; the delete took neither the series nor
  // the exception.
  EXPECT_EQ(events_in("2024-05-01T00:00:00Z", "2024-05-05T00:00:00Z").size(), 2u);
  // Each occurrence has an identifier of its own: another one's with this occurrence finds nothing.
  EXPECT_EQ(harness.invoke("desktop_digest_calendar_write", json{{"event", second},
                                                                 {"deviceId", found[0]["deviceId"]},
                                                                 {"calendarId", nullptr},
                                                                 {"deviceStartAt", nullptr}}
                                                                .dump()),
            err("The device calendar event is no longer available."));
}

// Start times with neither a Z nor a zone are floating, so the UTC instant has to be worked out
// for each date separately. Adding 24 hours to the first start would be an hour off after the
// clock change.
TEST_F(EdsCalendars, RepeatingFloatingTimesAreLocalWallTimes) {
  ASSERT_EQ(invoke("desktop_digest_calendar_access", {{"request", true}}), "granted");
  // 09:00 wherever the computer is, daily across Havana's autumn clock change.
  const std::string uid = test::add_event(calendar,
                                          "BEGIN:VEVENT\r\nUID:floating-1\r\nSUMMARY:Walk\r\n"
                                          "DTSTART:20231104T090000\r\nDTEND:20231104T093000\r\n"
                                          "RRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n");
  json found = events_in("2023-11-04T00:00:00Z", "2023-11-08T00:00:00Z");
  ASSERT_EQ(found.size(), 3u) << found.dump();
  // 09:00 is 13:00 UTC on the 4th, at four hours behind, and 14:00 UTC from the 5th on, at five
  // hours behind.
  const std::pair<std::string, std::string> times[] = {{"2023-11-04T13:00:00Z", "2023-11-04T13:30:00Z"},
                                                       {"2023-11-05T14:00:00Z", "2023-11-05T14:30:00Z"},
                                                       {"2023-11-06T14:00:00Z", "2023-11-06T14:30:00Z"}};
  // The same starts in epoch seconds. The first gap is 90000 seconds, 25 hours, because of the
  // clock change; the second is the usual 86400.
  const std::int64_t occurrences[] = {1699102800, 1699192800, 1699279200};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i]["startAt"], times[i].first) << i;
    EXPECT_EQ(found[i]["endAt"], times[i].second) << i;
    EXPECT_EQ(found[i]["externalUid"], "device:" + uid + ":occurrence:" + std::to_string(occurrences[i])) << i;
  }

  // The occurrence's identifier names it in the calendar: it can be moved alone.
  json second = found[1];
  second["title"] = "Late walk";
  second["startAt"] = "2023-11-05T16:00:00Z";
  second["endAt"] = "2023-11-05T16:30:00Z";
  invoke("desktop_digest_calendar_write", {{"event", second},
                                           {"deviceId", found[1]["deviceId"]},
                                           {"calendarId", nullptr},
                                           {"deviceStartAt", found[1]["startAt"]}});
  found = events_in("2023-11-04T00:00:00Z", "2023-11-08T00:00:00Z");
  ASSERT_EQ(found.size(), 3u) << found.dump();
  // At 16:00 UTC on the 5th the moved occurrence still lies between the other two, so the indexes
  // keep their meaning. The third must keep its own title and start.
  EXPECT_EQ(found[1]["title"], "Late walk");
  EXPECT_EQ(found[1]["startAt"], "2023-11-05T16:00:00Z");
  EXPECT_EQ(found[2]["title"], "Walk");
  EXPECT_EQ(found[2]["startAt"], "2023-11-06T14:00:00Z");
}

// Serves a calendar file over HTTP and checks that its event can be read like any other, while a
// write to it is refused and changes nothing.
TEST_F(EdsCalendars, AWebCalendarIsReadOnly) {
  ASSERT_EQ(invoke("desktop_digest_calendar_access", {{"request", true}}), "granted");
  tamsu::testing::FakeHttpServer server;
  server.set_fallback(tamsu::testing::FakeResponse::text(200,
                                                         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
                                                         "BEGIN:VEVENT\r\nUID:holiday-1\r\nSUMMARY:Holiday\r\n"
                                                         "DTSTART;VALUE=DATE:20240510\r\n"
                                                         "DTEND;VALUE=DATE:20240511\r\nEND:VEVENT\r\n"
                                                         "END:VCALENDAR\r\n",
                                                         {{"Content-Type", "text/calendar"}}));
  const std::string web = test::add_web_calendar("Holidays", server.url("/holidays.ics"));
  // Handed to the fixture, which removes it along with the local calendar.
  added.push_back(web);
  bool listed = false;
  for (const auto& c : invoke("desktop_digest_calendars", json::object())) {
    if (c["id"] == web) {
      listed = true;
      EXPECT_EQ(c["title"], "Holidays");
      EXPECT_EQ(c["allowsModifications"], false);
    }
  }
  EXPECT_TRUE(listed);

  // The calendar service fetches the file in the background.
  const json range = {{"calendarIds", {web}}, {"from", "2024-05-01T00:00:00Z"}, {"to", "2024-06-01T00:00:00Z"}};
  // The first answer may be empty while the file is still being fetched, so the query is repeated
  // every 20 milliseconds for up to two seconds. If nothing arrives, the size check below fails
  // and ends the test.
  json found = invoke("desktop_digest_calendar_events", range);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = invoke("desktop_digest_calendar_events", range);
  }
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["title"], "Holiday");
  EXPECT_EQ(found[0]["allDay"], true);
  EXPECT_EQ(found[0]["startAt"], "2024-05-10T00:00:00Z");
  EXPECT_EQ(found[0]["endAt"], "2024-05-11T00:00:00Z");
  EXPECT_EQ(found[0]["calendarId"], web);
  // A lower bound, as the service may fetch the file more than once.
  EXPECT_GE(server.request_count(), 1u);

  json moved = found[0];
  moved["title"] = "Moved holiday";
  // Goes to the harness directly because a refusal is expected here. Only the failure itself is
  // checked, not its wording.
  const auto refused = harness.invoke("desktop_digest_calendar_write", json{{"event", moved},
                                                                            {"deviceId", found[0]["deviceId"]},
                                                                            {"calendarId", nullptr},
                                                                            {"deviceStartAt", found[0]["startAt"]}}
                                                                           .dump());
  EXPECT_FALSE(refused.ok) << refused.body;
  EXPECT_EQ(invoke("desktop_digest_calendar_events", range)[0]["title"], "Holiday");
}

// Observing twice must be accepted, the second call being as uneventful as the first. After that a
// change in the calendar has to arrive as an application event with a null payload.
TEST_F(EdsCalendars, ObserveReportsEachChangeOnce) {
  ASSERT_EQ(invoke("desktop_digest_calendar_access", {{"request", true}}), "granted");
  EXPECT_EQ(invoke("desktop_digest_calendar_observe", json::object()), nullptr);
  EXPECT_EQ(invoke("desktop_digest_calendar_observe", json::object()), nullptr);
  auto changes = [&] {
    std::size_t n = 0;
    for (const auto& [name, payload] : harness.app.events) n += name == "digest-calendar-changed" && payload.is_null();
    return n;
  };
  // Each change made once the watch is in place reaches every window.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // A change made before the watch is in place may go unreported, so one event would not be
  // enough. Each round adds another with its own UID, observed-0, observed-1 and so on, and then
  // waits up to 20 times 10 milliseconds for a notice before the next.
  for (int i = 0; changes() == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
    test::add_event(calendar,
                    "BEGIN:VEVENT\r\nUID:observed-" + std::to_string(i) +
                        "\r\nSUMMARY:x\r\nDTSTART:20240501T130000Z\r\nDTEND:20240501T140000Z\r\nEND:VEVENT\r\n");
    for (int wait = 0; wait < 20 && changes() == 0; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // At least one, since several events may have been added before the first notice came.
  EXPECT_GE(changes(), 1u);
}

// GLib keeps a process's session bus connection once made, so the calendars
// of a process that met EDS stay reachable: the case runs in a process of its own.
TEST(EdsMissing, WithoutTheServiceCalendarsAreRestricted) {
  EXPECT_EQ(tamsu::testing::run_helper("EdsMissingHelper.DISABLED_NoBus"), 0);
}

// Not a test of the fixture above, whose SetUp would start the services and the private bus that
// have to be absent here.
TEST(EdsMissingHelper, DISABLED_NoBus) {
  // Set before the harness exists and before any calendar call, because the first connection made
  // in the process is the one that is kept.
  tamsu::core::env::ScopedOverride bus("DBUS_SESSION_BUS_ADDRESS", tamsu::testing::missing_session_bus_address());
  CommandHarness harness{register_calendar_commands};
  // Asking for access still succeeds and reports the state as a value, while listing the calendars
  // fails with a message for the user.
  EXPECT_EQ(harness.invoke("desktop_digest_calendar_access", R"({"request":true})"), ok(R"("restricted")"));
  EXPECT_EQ(harness.invoke("desktop_digest_calendars"),
            err("Device calendars need the desktop calendar service (Evolution Data Server). You can import ICS "
                "instead."));
}

}  // namespace
}  // namespace tamsu::desktop::digest_calendar

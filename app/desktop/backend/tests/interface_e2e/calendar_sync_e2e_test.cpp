// The device calendar sync in the real window, with Evolution Data Server on
// the private session bus: an event made in the cloud calendar by another
// device is claimed, written into an EDS calendar and saved back with its
// device uid; renamed in EDS, its cloud copy follows; deleted in the cloud,
// the device copy goes. A read-only web calendar's event reaches the cloud
// but the calendar itself is never written. A reminder reaches the
// notification server. The Digest shows the account's claims, suggestions
// and a proposal, and the same calendar file imported twice adds its events
// once: the second time every event is already there.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "digest_calendar/eds_service.hpp"
#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/testing/fake_desktop_services.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

namespace eds = digest_calendar::test;

std::int64_t start_of_tomorrow() {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return (now.count() / 86400 + 1) * 86400;
}

std::string rfc3339(std::int64_t seconds) { return core::time::format_rfc3339_z({seconds, 0}); }

// The same moment as iCalendar writes it in UTC: 20240501T090000Z.
std::string ical_time(std::int64_t seconds) {
  std::string text = rfc3339(seconds);  // 2024-05-01T09:00:00Z
  std::string out;
  for (char c : text)
    if (c != '-' && c != ':') out.push_back(c);
  return out;
}

TEST(CalendarSyncEndToEnd, ACloudEventReachesTheDeviceAndFollowsChangesWhileAReadOnlyCalendarStaysUnwritten) {
  ASSERT_TRUE(eds::start_eds()) << "Evolution Data Server did not start";
  const std::int64_t tomorrow = start_of_tomorrow();
  testing::FakeHttpServer web;
  web.set_fallback(testing::FakeResponse::text(
      200,
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
      "BEGIN:VEVENT\r\nUID:standup-1\r\nSUMMARY:Standup\r\nDTSTAMP:" +
          ical_time(tomorrow) + "\r\nDTSTART:" + ical_time(tomorrow + 8 * 3600) +
          "\r\nDTEND:" + ical_time(tomorrow + 8 * 3600 + 900) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      {{"Content-Type", "text/calendar"}}));
  const std::string team = eds::add_web_calendar("Team", web.url("/team.ics"));
  // The reminders' notifications, on the same private bus.
  testing::FakeNotificationServer notifications;

  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string me = "acct_e2ecalendar1";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + me));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  // Its reminders come due a moment after they are handed over, however far ahead they are set.
  DesktopSession session(
      TAMSU_DESKTOP_E2E_BIN,
      {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}, {"TAMSU_E2E_REMINDER_LEAD_MS", "300"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "cal@example.test"));
  const std::string token = session.invoke("cloud_session_load")["value"]["token"];
  // What the cloud made of the account's chats, shown when the Digest opens.
  ASSERT_TRUE(
      call_cloud("POST", "/__fake/digest",
                 {{"email", "cal@example.test"},
                  {"digest",
                   {{"updatedAt", rfc3339(tomorrow - 86400)},
                    {"sources", json::array({{{"id", "m1"},
                                              {"sessionId", "c1"},
                                              {"sessionTitle", "Team chat"},
                                              {"senderName", "Ada"},
                                              {"senderAccountId", "acct_ada"},
                                              {"text", "Lunch on Friday?"}}})},
                    {"snapshot",
                     {{"claims", json::array({{{"id", "claim-1"},
                                               {"title", "Lunch planned"},
                                               {"text", "Ada proposed lunch."},
                                               {"sourceIds", {"m1"}}}})},
                      {"suggestions", json::array({{{"id", "sug-1"},
                                                    {"title", "Book a table"},
                                                    {"text", "Nobody has booked yet."},
                                                    {"sourceIds", {"m1"}}}})},
                      {"calendarCandidates", json::array({{{"id", "p1"},
                                                           {"title", "Team lunch"},
                                                           {"text", "Lunch"},
                                                           {"sourceIds", {"m1"}},
                                                           {"startAt", rfc3339(tomorrow + 12 * 3600)}}})}}}}}}));

  // What the cloud calendar holds, and what the device calendars show over the sync's range.
  const auto cloud_event = [&](const std::string& title) {
    const json calendar = cloud.get("/__fake/calendar?email=cal@example.test").value_or(json::object());
    for (const json& e : calendar.value("events", json::array()))
      if (e.value("title", "") == title) return e;
    return json::object();
  };
  const json range = {{"from", rfc3339(tomorrow - 2 * 86400)}, {"to", rfc3339(tomorrow + 30 * 86400)}};
  const auto device_events = [&]() {
    json ids = json::array();
    const json calendars = session.invoke("desktop_digest_calendars").value("value", json::array());
    for (const json& c : calendars) ids.push_back(c["id"]);
    json args = range;
    args["calendarIds"] = ids;
    return session.invoke("desktop_digest_calendar_events", args).value("value", json::array());
  };
  const auto device_event = [&](const std::string& title) {
    for (const json& e : device_events())
      if (e.value("title", "") == title) return e;
    return json::object();
  };
  // A change made elsewhere reaches the window on its next run, which the page's own edits ask for like this.
  const auto ask_for_sync = [&] {
    session.run(
        "window.dispatchEvent(new CustomEvent('tamsu:digest-calendar-sync-preferences', {detail: "
        "{accountId: " +
        json(me).dump() + "}})); done(true);");
  };
  const auto eventually = [](const auto& holds) {
    for (int i = 0; i < 150; ++i) {
      if (holds()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };

  // Another device of the account makes an event in the cloud calendar.
  const auto made = call_cloud("PUT", "/v1/cloud/calendar/events/evt-dentist",
                               {{"title", "Dentist"},
                                {"startAt", rfc3339(tomorrow + 9 * 3600)},
                                {"endAt", rfc3339(tomorrow + 10 * 3600)},
                                {"allDay", false},
                                {"description", ""},
                                {"sourceIds", json::array()},
                                {"reminderAt", nullptr}},
                               token);
  ASSERT_TRUE(made && made->contains("event")) << (made ? made->dump() : "no answer");
  ask_for_sync();
  ASSERT_TRUE(eventually([&] { return cloud_event("Dentist").value("externalUid", "").starts_with("device:"); }))
      << cloud.get("/__fake/calendar?email=cal@example.test").value_or(json()).dump() << "\n"
      << logged_requests(cloud, "POST", "/calendar").dump() << "\n"
      << session.run("done(Object.keys(localStorage).map((k) => k + '=' + localStorage.getItem(k)).join('\\n'));")
      << "\n"
      << session.invoke("desktop_digest_calendars").dump();
  const json written = device_event("Dentist");
  ASSERT_TRUE(written.contains("id")) << device_events().dump();
  EXPECT_EQ(written["externalUid"], cloud_event("Dentist")["externalUid"]);
  EXPECT_NE(written["calendarId"], json(team));
  EXPECT_EQ(written["startAt"], json(rfc3339(tomorrow + 9 * 3600)));

  // The read-only calendar's event reached the cloud; the calendar holds only its own event.
  ASSERT_TRUE(eventually([&] { return cloud_event("Standup").contains("id"); })) << flow.shown();
  json team_events = json::array();
  for (const json& e : device_events())
    if (e["calendarId"] == json(team)) team_events.push_back(e.value("title", ""));
  EXPECT_EQ(team_events, json::array({"Standup"}));

  // Renamed in EDS: the calendar service's change notice starts a run, and the cloud copy follows.
  const std::string uid = written["externalUid"].get<std::string>().substr(std::string("device:").size());
  eds::rename_event(written["calendarId"].get<std::string>(), uid, "Dentist, moved");
  ASSERT_TRUE(eventually([&] { return cloud_event("Dentist, moved").contains("id"); })) << flow.shown();
  EXPECT_FALSE(cloud_event("Dentist").contains("id"));

  // Renamed in the cloud, the read-only calendar's copy is not written back.
  const json standup = cloud_event("Standup");
  json renamed = standup;
  renamed["title"] = "Standup, cloud name";
  ASSERT_TRUE(call_cloud("PUT", "/v1/cloud/calendar/events/" + standup["id"].get<std::string>(), renamed, token));

  // Deleted in the cloud: the device copy goes.
  const json moved = cloud_event("Dentist, moved");
  ASSERT_TRUE(call_cloud("DELETE",
                         "/v1/cloud/calendar/events/evt-dentist?revision=" + std::to_string(moved.value("revision", 0)),
                         nullptr, token));
  ask_for_sync();
  EXPECT_TRUE(eventually([&] { return !device_event("Dentist, moved").contains("id"); })) << device_events().dump();
  EXPECT_TRUE(device_event("Standup").contains("id")) << device_events().dump();
  EXPECT_FALSE(device_event("Standup, cloud name").contains("id")) << device_events().dump();

  // A reminder an hour ahead, handed over when the Digest opens, reaches the notification server: so far
  // ahead no slow hand-over finds it past (a past one is never shown), and it comes due the lead after.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(call_cloud("PUT", "/v1/cloud/calendar/events/evt-call",
                         {{"title", "Call mum"},
                          {"startAt", rfc3339(now + 7200)},
                          {"endAt", rfc3339(now + 7800)},
                          {"allDay", false},
                          {"description", ""},
                          {"sourceIds", json::array()},
                          {"reminderAt", rfc3339(now + 3600)}},
                         token));
  ASSERT_EQ(session.run(std::string(kPageHelpers) +
                        "const nav = [...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => "
                        "b.textContent.startsWith('Digest')); nav.click(); done(true);"),
            json(true));

  // The digest: its claim with its source, the proposal to review, and the suggestion under Next steps.
  const auto button = [](const std::string& text) {
    return "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " + json(text).dump() + ")";
  };
  ASSERT_EQ(flow.when("[...document.querySelectorAll('.digest-item h3')].some((h) => h.textContent === 'Lunch "
                      "planned') && q('.digest-proposal h3')?.textContent === 'Team lunch' && " +
                      button("Review & add")),
            json(true));
  ASSERT_EQ(flow.when(button("Next steps"), button("Next steps") + ".click(); done(true);"), json(true));
  ASSERT_EQ(
      flow.when("[...document.querySelectorAll('.digest-item h3')].some((h) => h.textContent === 'Book a table')"),
      json(true));

  // The same calendar file, chosen twice in the import sheet: its two events are added once.
  testing::TempDir files("calendar-files");
  const std::string ics_path = (files.path() / "talks.ics").string();
  {
    std::ofstream ics(ics_path, std::ios::binary);
    ics << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
    for (const auto& [uid, title, hour] : {std::tuple{"talk-1", "First talk", 14}, {"talk-2", "Second talk", 16}}) {
      ics << "BEGIN:VEVENT\r\nUID:" << uid << "\r\nSUMMARY:" << title
          << "\r\nDTSTART:" << ical_time(tomorrow + hour * 3600)
          << "\r\nDTEND:" << ical_time(tomorrow + hour * 3600 + 1800) << "\r\nEND:VEVENT\r\n";
    }
    ics << "END:VCALENDAR\r\n";
  }
  // Opens the import sheet, chooses the file and previews it; what failed, else nothing.
  const auto preview_text = [&]() -> std::string {
    if (flow.when(button("Import ICS"), button("Import ICS") + ".click(); done(true);") != json(true))
      return "no import";
    if (flow.when("q('.digest-import input[type=file]')") != json(true)) return "no file field";
    const std::string input = flow.element(".digest-import input[type=file]");
    if (!session.request("POST", "/session/" + session.session_id() + "/element/" + input + "/value",
                         {{"text", ics_path}}))
      return "not chosen";
    const json read = flow.when(
        "q('.digest-import textarea').value.includes('Second talk') && !" + button("Preview events") + ".disabled",
        button("Preview events") + ".click(); done(true);");
    if (read != json(true)) return "not read: " + read.dump();
    const json reviewed = flow.when("q('#digest-import-title')?.textContent === 'Review import'");
    return reviewed == json(true)
               ? ""
               : "no review: " + session.run("done(document.querySelector('.digest-import')?.innerText);").dump();
  };
  ASSERT_EQ(preview_text(), "");
  ASSERT_EQ(flow.when("q('.digest-import')?.innerText.includes('2 occurrences selected')",
                      button("Import selected") + ".click(); done(true);"),
            json(true));
  ASSERT_EQ(flow.when("q('.digest-import')?.innerText.includes('2 events imported.')",
                      button("Done") + ".click(); done(true);"),
            json(true))
      << flow.shown();
  ASSERT_EQ(preview_text(), "");
  EXPECT_EQ(flow.when("q('.digest-import')?.innerText.includes('0 occurrences selected')",
                      "const boxes = [...document.querySelectorAll('.digest-import input[type=checkbox]')]; "
                      "done({boxes: boxes.length, usable: boxes.filter((b) => !b.disabled || b.checked).length, "
                      "importable: !" +
                          button("Import selected") + ".disabled});"),
            json({{"boxes", 2}, {"usable", 0}, {"importable", false}}));
  const json calendar = cloud.get("/__fake/calendar?email=cal@example.test").value_or(json::object());
  json imported = json::array();
  for (const json& e : calendar.value("events", json::array()))
    if (e.value("externalUid", "").starts_with("ics:")) imported.push_back(e["title"]);
  std::sort(imported.begin(), imported.end());
  EXPECT_EQ(imported, json::array({"First talk", "Second talk"}));

  ASSERT_TRUE(notifications.wait_for_notifications(1, std::chrono::seconds(20))) << flow.shown();
  const auto posted = notifications.notifications();
  EXPECT_EQ(posted[0].summary, "Tamsu calendar");
  EXPECT_EQ(posted[0].body, "You have a calendar reminder.");
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

/*
 * Follows calendar reminders from an event list to a desktop notification: the list becomes a plan
 * of identified instants, the scheduler keeps them in a JSON file, and what comes due is posted
 * over a private session bus. Most tests move a fake clock by hand and then call fire_due or hand
 * over a new list. The notification server is shared by the whole program, so a test notes how
 * many notifications it already holds and compares against that number. The later tests cover
 * account changes, a missing server and the same path through the command dispatcher.
 */
#include "tamsu/desktop/digest_calendar/reminders.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_app.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/desktop/digest_calendar/commands.hpp"
#include "tamsu/desktop/platform/message_notification.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/fake_desktop_services.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/session_bus.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::digest_calendar {
namespace {

using tamsu::testing::error_of;
using tamsu::testing::run_sync;

constexpr std::int64_t kNow = 1735689600;  // 2025-01-01T00:00:00Z, the fake clock's start

std::string at(std::int64_t seconds) { return tamsu::core::time::format_rfc3339_z({seconds, 0}); }

// Title and start are fixed, so only the id, reminder text and revision tell events apart. The
// default revision of 1 is the one repeated in the expected identifiers.
CalendarEvent event(const std::string& id, std::optional<std::string> reminder, std::int64_t revision = 1) {
  CalendarEvent e;
  e.id = id;
  e.title = "t";
  e.start_at = at(kNow);
  e.reminder_at = std::move(reminder);
  e.revision = revision;
  return e;
}

// One notification server for the whole program, as the desktop meets one.
tamsu::testing::FakeNotificationServer& notification_server() {
  // Allocated once and not deleted, so it outlives the single tests and its notifications pile up
  // from one to the next.
  static auto* server = new tamsu::testing::FakeNotificationServer();
  return *server;
}

class Reminders : public ::testing::Test {
 protected:
  Reminders() { tamsu::testing::private_session_bus(); }

  // Waits for the command to finish and returns its answer. The lambda reads the member when it is
  // called, so a test can change the signed-in account between two updates.
  std::string update(const std::string& account, std::vector<CalendarEvent> events, bool ask = false) {
    return run_sync(desktop_digest_reminders(account, std::move(events), ask, [this] { return stored; }));
  }
  // Builds a scheduler on the same file each time, so a second one takes up what the first left
  // pending. The final false leaves the timer off: time passes only when a test advances the
  // clock.
  std::unique_ptr<ReminderScheduler> reopen() {
    return std::make_unique<ReminderScheduler>(dir.path() / "reminders.json",
                                               tamsu::desktop::platform::current_notification_center(), clock, false);
  }

  tamsu::testing::TempDir dir{"reminders"};
  tamsu::testing::FakeClock clock;
  // Must stay below dir and clock, which reopen() uses while the members are being initialized,
  // and above scope, which refers to the scheduler and has to be destroyed before it.
  std::unique_ptr<ReminderScheduler> scheduler = reopen();
  tamsu::desktop::digest_calendar::ScopedReminderScheduler scope{*scheduler};
  std::optional<std::string> stored = "acct_a";
};

TEST(ReminderIds, CarryAccountEventRevisionAndInstant) {
  const std::string a = reminder_id("acct_a", "ev", 3, 1714550400);
  EXPECT_EQ(a.rfind(account_prefix("acct_a"), 0), 0u);
  // The prefix is 15 characters, the length of "tamsu-calendar:", then 64 for the account and a
  // colon. Another 64 for the event follow, then the revision and the instant in seconds, each
  // after a colon.
  EXPECT_EQ(account_prefix("acct_a").size(), 15u + 64 + 1);
  EXPECT_EQ(a.substr(a.size() - 13), ":3:1714550400");
  EXPECT_NE(reminder_id("acct_a", "ev", 3, 1714550401), a);
  EXPECT_EQ(reminder_id("acct_a", "ev", -2, 0).substr(15 + 65 + 64), ":-2:0");

  std::vector<CalendarEvent> events;
  // Two events share each second: e0 and e1 fall at 100, e2 and e3 at 101, and e57 at 100 + 57 / 2
  // = 128.
  for (int i = 0; i < 70; ++i) events.push_back(event("e" + std::to_string(i), at(kNow + 100 + i / 2)));
  events.push_back(event("past", at(kNow - 1)));
  events.push_back(event("bad", "soon"));
  events.push_back(event("none", std::nullopt));
  events.push_back(event("now", at(kNow)));
  // The offset is taken into account: 02:00:10 at +02:00 is ten seconds after kNow.
  events.push_back(event("offset", "2025-01-01T02:00:10+02:00"));
  // Of the 75 events, the past, unreadable and missing reminder times drop out, while one exactly
  // at the current instant stays. The 72 left are sorted by time and cut to 60: "now", "offset"
  // and e0 to e57.
  const auto plan = plan_reminders("acct_a", events, {kNow, 0});
  ASSERT_EQ(plan.size(), 60u);
  EXPECT_EQ(plan[0].id, reminder_id("acct_a", "now", 1, kNow));
  EXPECT_EQ(plan[1].id, reminder_id("acct_a", "offset", 1, kNow + 10));
  EXPECT_EQ(plan[2].id, reminder_id("acct_a", "e0", 1, kNow + 100));
  EXPECT_EQ(plan[3].id, reminder_id("acct_a", "e1", 1, kNow + 100));
  EXPECT_EQ(plan[59].id, reminder_id("acct_a", "e57", 1, kNow + 128));
}

TEST_F(Reminders, PlanKeepsCancelsAndShowsOnceWhenDue) {
  auto& server = notification_server();
  const std::size_t shown = server.notifications().size();
  EXPECT_EQ(update("acct_a", {event("a", at(kNow + 60), 3), event("b", at(kNow + 120))}, true), "granted");
  EXPECT_EQ(scheduler->pending_ids().size(), 2u);
  const std::string b = reminder_id("acct_a", "b", 1, kNow + 120);
  // A new revision replaces a's reminder; b moved under the same revision gets a new one too.
  EXPECT_EQ(update("acct_a", {event("a", at(kNow + 60), 4), event("b", at(kNow + 180))}), "granted");
  // Pending identifiers are compared in text order. Which of the two sorts first can't be told
  // from the event names, so min and max work it out.
  EXPECT_EQ(scheduler->pending_ids(),
            (std::vector<std::string>{
                std::min(reminder_id("acct_a", "a", 4, kNow + 60), reminder_id("acct_a", "b", 1, kNow + 180)),
                std::max(reminder_id("acct_a", "a", 4, kNow + 60), reminder_id("acct_a", "b", 1, kNow + 180))}));
  EXPECT_FALSE(scheduler->pending_at(b));

  // One second past a's time, while b's, at 180, is still ahead; hence one reminder fires, and a
  // second call finds nothing more.
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(scheduler->fire_due(), 1u);
  // Notifications arrive over the bus after fire_due has returned, so the test waits for them. It
  // asserts rather than expects because the next lines index the new entry.
  ASSERT_TRUE(server.wait_for_notifications(shown + 1, std::chrono::seconds(3)));
  EXPECT_EQ(server.notifications()[shown].summary, "Tamsu calendar");
  // The notification carries a fixed text; the event's own title, "t", does not appear in it.
  EXPECT_EQ(server.notifications()[shown].body, "You have a calendar reminder.");
  EXPECT_EQ(scheduler->fire_due(), 0u);

  // What came due while the program was closed shows once after it starts again.
  clock.advance(std::chrono::seconds(600));
  // The old scheduler is gone before the new one opens the same file. The clock now stands at 661
  // seconds, well past b's 180, yet b is still pending because it had been saved.
  scheduler.reset();
  scheduler = reopen();
  tamsu::desktop::digest_calendar::ScopedReminderScheduler again{*scheduler};
  EXPECT_EQ(scheduler->pending_ids().size(), 1u);
  EXPECT_EQ(scheduler->fire_due(), 1u);
  // A third scheduler on the file finds it empty, so showing a reminder also removes it from what
  // is stored.
  EXPECT_TRUE(reopen()->pending_ids().empty());
}

// A list handed over when a reminder's time has just come finds it past; it is shown then, once, not
// dropped before the timer reaches it, also when its event is no longer in the list.
TEST_F(Reminders, OneJustDueWhenTheListComesAgainIsShownNotDropped) {
  auto& server = notification_server();
  const std::size_t shown = server.notifications().size();
  const std::vector<CalendarEvent> events = {event("a", at(kNow + 60)), event("b", at(kNow + 120))};
  EXPECT_EQ(update("acct_a", events), "granted");
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(update("acct_a", events), "granted");
  ASSERT_TRUE(server.wait_for_notifications(shown + 1, std::chrono::seconds(3)));
  EXPECT_EQ(scheduler->pending_ids(), std::vector<std::string>{reminder_id("acct_a", "b", 1, kNow + 120)});
  // The clock now stands at 150 seconds, past b's 120, so the empty list shows b instead of merely
  // cancelling it.
  clock.advance(std::chrono::seconds(90));
  EXPECT_EQ(update("acct_a", {}), "granted");
  ASSERT_TRUE(server.wait_for_notifications(shown + 2, std::chrono::seconds(3)));
  EXPECT_TRUE(scheduler->pending_ids().empty());
  EXPECT_EQ(scheduler->fire_due(), 0u);
  EXPECT_EQ(server.notifications().size(), shown + 2);
}

// The scheduler's time with and without a lead: the application's has none, so each reminder comes due
// at its own time; with one, each comes due the lead after it is scheduled, and the time never goes back.
TEST_F(Reminders, ComeDueAtTheirTimeOrTheLeadAfterTheyAreScheduled) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const tamsu::core::time::Instant hour_ahead{kNow + 3600, 0};
  EXPECT_EQ(update("acct_a", {event("a", at(kNow + 3600))}), "granted");
  EXPECT_EQ(scheduler->now(), clock.wall());
  clock.advance(seconds(3599));
  EXPECT_EQ(scheduler->fire_due(), 0u);
  clock.advance(seconds(1));
  EXPECT_EQ(scheduler->fire_due(), 1u);

  // Uses a file of its own, so it shares no reminders with the fixture's scheduler. The lead is
  // 300 milliseconds.
  ReminderScheduler led(dir.path() / "led.json", tamsu::desktop::platform::current_notification_center(), clock, false,
                        milliseconds(300));
  const tamsu::core::time::Instant start = clock.wall();
  EXPECT_EQ(led.now(), start);
  // Due 3600 seconds after hour_ahead, so the scheduler's time jumps to 3599.7: the reminder's
  // time less the lead. The clock itself does not move.
  led.schedule("tamsu-calendar:late", {hour_ahead.seconds + 3600, 0});
  EXPECT_EQ(led.now(), (tamsu::core::time::Instant{hour_ahead.seconds + 3599, 700'000'000}));
  // One sooner than the time already is comes due at once: the time never goes back.
  led.schedule("tamsu-calendar:sooner", {hour_ahead.seconds + 1800, 0});
  EXPECT_EQ(led.now(), (tamsu::core::time::Instant{hour_ahead.seconds + 3599, 700'000'000}));
  EXPECT_EQ(led.fire_due(), 1u);
  EXPECT_EQ(led.pending_ids(), std::vector<std::string>{"tamsu-calendar:late"});
  // From 3599.7, 299 milliseconds bring the scheduler's time to 3599.999, just short of the
  // reminder; the next millisecond reaches 3600.
  clock.advance(milliseconds(299));
  EXPECT_EQ(led.fire_due(), 0u);
  clock.advance(milliseconds(1));
  EXPECT_EQ(led.fire_due(), 1u);
  EXPECT_TRUE(led.pending_ids().empty());
}

// The timer of a scheduler with a lead waits for the scheduler's time, not for the reminder's on the clock.
TEST(ReminderTimer, ShowsAReminderAnHourAheadTheLeadAfterItIsScheduled) {
  tamsu::testing::private_session_bus();
  auto& server = notification_server();
  const std::size_t shown = server.notifications().size();
  tamsu::testing::TempDir dir("reminder-timer");
  // Here the system clock runs and the timer is on, so nothing calls fire_due. With a lead of 50
  // milliseconds the reminder an hour ahead must show within the ten-second wait.
  ReminderScheduler scheduler(dir.path() / "reminders.json", tamsu::desktop::platform::current_notification_center(),
                              tamsu::core::system_clock(), true, std::chrono::milliseconds(50));
  const auto now = tamsu::core::time::Instant::now();
  scheduler.schedule("tamsu-calendar:soon", {now.seconds + 3600, now.nanos});
  ASSERT_TRUE(server.wait_for_notifications(shown + 1, std::chrono::seconds(10)));
  EXPECT_EQ(server.notifications()[shown].body, "You have a calendar reminder.");
  // Checked right after the notification arrives, so the reminder has to leave the pending list
  // before it is posted, or this could fail by chance.
  EXPECT_TRUE(scheduler.pending_ids().empty());
}

TEST_F(Reminders, AccountsAndFailures) {
  notification_server();
  ASSERT_EQ(update("acct_a", {event("a", at(kNow + 60))}), "granted");
  // The same list gives the same identifier, so handing it over again adds no second reminder.
  ASSERT_EQ(update("acct_a", {event("a", at(kNow + 60))}), "granted");
  EXPECT_EQ(scheduler->pending_ids().size(), 1u);

  stored = "acct_b";
  EXPECT_EQ(error_of([&] { update("acct_a", {}); }), "The reminder account changed.");
  EXPECT_EQ(update("acct_b", {event("b", at(kNow + 60))}), "granted");  // a's reminders are not in b's plan
  EXPECT_EQ(scheduler->pending_ids(), std::vector<std::string>{reminder_id("acct_b", "b", 1, kNow + 60)});
  EXPECT_EQ(update("acct_b", {}), "granted");
  EXPECT_TRUE(scheduler->pending_ids().empty());

  ASSERT_EQ(update("acct_b", {event("b", at(kNow + 60))}), "granted");
  // Clearing by account leaves the other account's reminder alone; clearing without one empties
  // the list.
  run_sync(clear_reminders(std::string("acct_a")));
  EXPECT_EQ(scheduler->pending_ids().size(), 1u);
  run_sync(clear_reminders(std::nullopt));
  EXPECT_TRUE(scheduler->pending_ids().empty());

  stored.reset();
  EXPECT_EQ(error_of([&] { update("acct_b", {event("b", at(kNow + 60))}); }), "Sign in to schedule reminders.");
  EXPECT_TRUE(scheduler->pending_ids().empty());
}

// The notification port with no server behind it.
class NoServer final : public tamsu::desktop::platform::NotificationCenter {
 public:
  bool server_answers() override { return false; }
  // Throws so that a reminder posted in spite of the answer above would not pass unnoticed.
  void post(const tamsu::desktop::platform::DesktopMessageNotificationRequest&, std::function<void()>) override {
    throw tamsu::desktop::platform::NotificationError("no server");
  }
};

TEST_F(Reminders, WithoutANotificationServerNothingIsScheduled) {
  NoServer none;
  ReminderScheduler silent(dir.path() / "reminders.json", none, clock, false);
  // Takes the place of the fixture's scheduler for commands until the test ends.
  tamsu::desktop::digest_calendar::ScopedReminderScheduler use{silent};
  EXPECT_EQ(error_of([&] { update("acct_a", {event("a", at(kNow + 60))}, true); }),
            "Notifications are unavailable: no notification server answers on the session bus.");
  EXPECT_TRUE(silent.pending_ids().empty());
  // The refusal comes before anything is saved: not even an empty file is written.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "reminders.json"));
}

TEST_F(Reminders, ThroughTheDispatcherWithTheStoredSessionAndItsClear) {
  notification_server();
  // Keeps the session stored below inside the temporary directory.
  tamsu::core::env::ScopedOverride app_data("APP_DATA_DIR", (dir.path() / "app").string());
  tamsu::desktop::testing::CommandHarness harness{register_commands};
  // The first event is an array read by position, the second an object read by name, and both
  // forms are accepted. A start of "x" does no harm, since only the reminder's time is needed
  // here.
  const std::string args = R"({"accountId":"acct_a","requestPermission":false,"events":[)"
                           R"(["e1","t",")" +
                           at(kNow) + R"(",null,")" + at(kNow + 60) +
                           R"(",false,"",[],null,2],)"
                           R"({"id":"e2","title":"t","startAt":"x","reminderAt":")" +
                           at(kNow + 90) + R"(","revision":1}]})";
  // The registered command asks the stored cloud session for the account, not the fixture's
  // member, so it is refused until a session is stored.
  EXPECT_EQ(harness.invoke("desktop_digest_reminders", args),
            tamsu::desktop::testing::err("Sign in to schedule reminders."));
  tamsu::desktop::cloud_account::cloud_session_store("token", "acct_a", "later", std::nullopt);
  EXPECT_EQ(harness.invoke("desktop_digest_reminders", args), tamsu::desktop::testing::ok(R"("granted")"));
  EXPECT_EQ(scheduler->pending_ids().size(), 2u);
  EXPECT_FALSE(harness
                   .invoke("desktop_digest_reminders", R"({"accountId":"acct_a","requestPermission":false,)"
                                                       R"("events":[{"id":"e1"}]})")
                   .ok);
  EXPECT_EQ(scheduler->pending_ids().size(), 2u);  // a bad record is refused before anything happens

  // Signing out clears the account's reminders in the background.
  tamsu::desktop::cloud_account::cloud_session_clear();
  // The limit turns a clear that does not come into a failed check instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!scheduler->pending_ids().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(scheduler->pending_ids().empty());
}

}  // namespace
}  // namespace tamsu::desktop::digest_calendar

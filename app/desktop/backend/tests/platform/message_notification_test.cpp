/*
 * Posts message notifications to a fake server on a private bus and follows clicks on them back to
 * the handlers. The server is shared by the tests in this program, so each one notes how many
 * notifications it already holds and looks at those added since. Clicks reach the handlers while
 * the main context is being run, which is why the click test pumps it before checking. The case
 * without a server runs in a separate process, and the last test reads requests from JSON.
 */
#include "tamsu/desktop/platform/message_notification.hpp"

#include <gtest/gtest.h>

#include "private_bus_environment.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/fake_desktop_services.hpp"
#include "tamsu/testing/helper_process.hpp"

namespace tamsu::desktop::platform {
namespace {

namespace json = core::json;
using testing::error_of;

// The id goes into the body, the session and the message, so a mixed-up notification shows in any
// of them.
DesktopMessageNotificationRequest request(const std::string& id, bool sound) {
  return {"Ada", "Hello " + id, sound, "session-" + id, "message-" + id};
}

// One server for the program: libnotify follows a server that is replaced only
// while GLib's loop runs, which it does here only while a test waits.
testing::FakeNotificationServer& server() {
  static testing::FakeNotificationServer fake;
  return fake;
}

// What clicks did, in order.
struct Activations {
  std::vector<std::string> events;
  int shown = 0;
  // The handlers point back to this object, so it has to outlive any click that may still arrive.
  NotificationActivation handlers() {
    return {[this] { ++shown; },
            [this](std::string_view event, const std::string& payload) {
              events.push_back(std::string(event) + " " + payload);
            }};
  }
};

TEST(MessageNotifications, APostedNotificationCarriesTextSoundAndItsDefaultAction) {
  std::size_t before = server().notifications().size();
  EXPECT_EQ(native_notification_permission_state(), "granted");
  EXPECT_EQ(request_native_notification_permission(), "granted");
  Activations clicks;
  desktop_show_message_notification(clicks.handlers(), request("1", true));
  show_message_notification(clicks.handlers(), request("2", false));
  ASSERT_TRUE(server().wait_for_notifications(before + 2, std::chrono::seconds(3)));
  auto posted = server().notifications();
  // Drops what earlier tests posted, so that index 0 is this test's first notification.
  posted.erase(posted.begin(), posted.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(posted[0].summary, "Ada");
  EXPECT_EQ(posted[0].body, "Hello 1");
  EXPECT_EQ(posted[0].hints["sound-name"], "message-new-instant");
  // Without sound the hint is absent, not empty. Looking it up with [] would add the key, so count
  // is used.
  EXPECT_EQ(posted[1].hints.count("sound-name"), 0u);
  // The list holds a key followed by its label for each action, so a single action takes two
  // entries.
  ASSERT_GE(posted[0].actions.size(), 2u);
  EXPECT_EQ(posted[0].actions[0], "default");
}

TEST(MessageNotifications, EachClickOpensItsOwnRouteAndADismissalNothing) {
  std::size_t before = server().notifications().size();
  Activations clicks;
  for (const char* id : {"a", "b", "c"}) show_message_notification(clicks.handlers(), request(id, false));
  ASSERT_TRUE(server().wait_for_notifications(before + 3, std::chrono::seconds(3)));
  auto posted = server().notifications();
  // The dismissal goes first, so an event wrongly raised by it would be expected ahead of the
  // others and spoil the comparison. The clicks then run from c to b, against the posting order,
  // to show that a route belongs to its notification and not to its turn.
  server().dismiss(posted[before].id);
  server().invoke_action(posted[before + 2].id, "default");
  server().invoke_action(posted[before + 1].id, "default");
  ASSERT_TRUE(testing::pump_main_context_until([&] { return clicks.events.size() == 2; }));
  EXPECT_EQ(clicks.shown, 2);
  EXPECT_EQ(clicks.events,
            (std::vector<std::string>{
                "tamsu://message-notification-opened {\"sessionId\":\"session-c\",\"messageId\":\"message-c\"}",
                "tamsu://message-notification-opened {\"sessionId\":\"session-b\",\"messageId\":\"message-b\"}"}));
}

// In a process of its own, whose private bus has no notification server.
TEST(MessageNotifications, DISABLED_NoServerHelper) {
  EXPECT_EQ(native_notification_permission_state(), "no-service");
  EXPECT_EQ(request_native_notification_permission(), "no-service");
  Activations clicks;
  // Of the two ways to post, this one must not throw when there is no server, while the one below
  // reports it as an error.
  desktop_show_message_notification(clicks.handlers(), request("x", true));
  EXPECT_THROW(show_message_notification(clicks.handlers(), request("y", true)), NotificationError);
}

TEST(MessageNotifications, WithoutAServerThePermissionSaysNoServiceRunsAndNothingIsPosted) {
  // A result of 0 means that the helper's own checks passed.
  EXPECT_EQ(testing::run_helper("MessageNotifications.DISABLED_NoServerHelper"), 0);
}

TEST(MessageNotifications, RequestsNeedAllFiveKeys) {
  auto read = [](const char* text) { return notification_request_from_json(json::parse(text)); };
  auto r = read(R"({"title":"t","body":"b","sound":true,"sessionId":"s","messageId":"m","extra":1})");
  EXPECT_EQ(r.message_id, "m");
  // An array is accepted too, with its values in the order of the fields.
  EXPECT_TRUE(read(R"(["t","b",false,"s","m"])").session_id == "s");
  // Just the start of the message is compared, so what the reader adds after it may change.
  EXPECT_TRUE(error_of<json::ReadError>([&] {
                read(R"({"title":"t","body":"b","sound":true,"sessionId":"s"})");
              }).starts_with("missing field `messageId`"));
  EXPECT_NE(error_of<json::ReadError>(
                [&] { read(R"({"title":"t","body":"b","sound":"yes","sessionId":"s","messageId":"m"})"); }),
            "");
}

}  // namespace
}  // namespace tamsu::desktop::platform

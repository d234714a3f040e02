// Message notifications in the real window: a contact's message arriving
// while the window is not focused becomes one native notification on the
// private session bus's notification server; its default action opens that
// chat in the window.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/fake_desktop_services.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

constexpr const char* kNavHelpers = R"JS(
  const nav = (name) => [...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith(name));
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
)JS";

TEST(NotificationsEndToEnd, AMessageToAnUnfocusedWindowIsNotifiedAndItsDefaultActionOpensTheChat) {
  // On the private bus, which the desktop program inherits.
  testing::FakeNotificationServer notifications;
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string me = "acct_e2enotify01";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + me));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "ada@example.test"));
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return session.run(std::string(kPageHelpers) + kNavHelpers + interface_e2e::when(ready, body));
  };

  OtherDevice bob;
  ASSERT_TRUE(bob.sign_up("bob@example.test", "Bob"));
  // Bob is a contact (accepted from this account's session); the window looks at the Factory.
  const json asked = bob.call("POST", "/v1/cloud/contacts/requests", {{"peerAccountId", me}});
  ASSERT_TRUE(asked.contains("request")) << asked.dump();
  const std::string own_token = session.invoke("cloud_session_load")["value"]["token"];
  ASSERT_TRUE(call_cloud("POST",
                         "/v1/cloud/contacts/requests/" + asked["request"]["requestId"].get<std::string>() + "/accept",
                         json::object(), own_token));
  ASSERT_EQ(page("nav('Factory')",
                 "window.dispatchEvent(new Event('tamsu-directory-changed')); nav('Factory').click(); done(true);"),
            json(true));
  // Another window of the program takes the focus: the media preview.
  const json preview = {{"requestId", "focus-away-1"}, {"theme", "light"}, {"items", json::array()}};
  ASSERT_FALSE(session
                   .invoke("desktop_open_media_preview_window",
                           {{"requestId", "focus-away-1"}, {"title", "Preview"}, {"payload", preview}})
                   .contains("error"));
  ASSERT_FALSE(
      session.invoke("desktop_reveal_media_preview_window", {{"requestId", "focus-away-1"}}).contains("error"));
  ASSERT_EQ(page("!document.hasFocus()"), json(true)) << "the main window kept the focus";

  const std::string direct = "session:direct-person:" + std::min(me, bob.account()) + ":" + std::max(me, bob.account());
  const json conversation = bob.call("POST", "/v2/chat/conversations",
                                     {{"kind", "direct"},
                                      {"member_account_ids", {me}},
                                      {"client_session_id", direct},
                                      {"client_operation_id", "bob-opens-the-chat"}});
  ASSERT_TRUE(conversation.contains("conversation")) << conversation.dump();
  const std::string conversation_id = conversation["conversation"]["id"].get<std::string>();
  ASSERT_TRUE(bob.call("POST", "/v2/chat/conversations/" + conversation_id + "/messages",
                       {{"client_message_id", "bob-1"},
                        {"kind", "text"},
                        {"content",
                         {{"schema", 1},
                          {"blocks", {{{"type", "text"}, {"text", "Lunch at noon?"}}}},
                          {"legacy_attachments", json::array()}}}})
                  .contains("message"));

  ASSERT_TRUE(notifications.wait_for_notifications(1, std::chrono::seconds(15))) << flow.shown();
  const auto posted = notifications.notifications();
  EXPECT_EQ(posted[0].summary, "Bob");
  EXPECT_EQ(posted[0].body, "Lunch at noon?");
  ASSERT_FALSE(posted[0].actions.empty());
  EXPECT_EQ(posted[0].actions[0], "default");

  // The default action opens Bob's chat in the window. The program knows the notification's id only once the
  // server's answer has reached it, which nothing here sees, and drops a click on an id it does not know yet: the
  // click is made again until the chat opens, and the notification closed after.
  const std::string opened = "nav('Chats')?.getAttribute('aria-current') && transcript().includes('Lunch at noon?')";
  bool shown = false;
  for (int i = 0; i < 50 && !shown; ++i) {
    notifications.invoke_action(posted[0].id, "default", false);
    shown = session.run(std::string(kPageHelpers) + kNavHelpers + "setTimeout(() => done(Boolean(" + opened +
                        ")), 200);") == json(true);
  }
  EXPECT_TRUE(shown) << flow.shown();
  notifications.dismiss(posted[0].id);
  // One message, one notification.
  EXPECT_EQ(notifications.notifications().size(), 1u);
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

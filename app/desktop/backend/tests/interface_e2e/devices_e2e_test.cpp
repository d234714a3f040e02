// The account's active devices in the real window: this device renamed and
// another device of the account terminated from the settings, both reaching
// the fake cloud, the terminated device's session no longer accepted.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop {
namespace {

using namespace e2e;

TEST(DevicesEndToEnd, ThisDeviceIsRenamedAndAnotherIsTerminated) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=acct_e2edevice01"));
  testing::TempDir app_data("desktop-app-data");
  core::env::set("APP_DATA_DIR", app_data.path().string());
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "devices@example.test"));

  // Another device of the account signs in.
  const auto phone = call_cloud(
      "POST", "/v1/cloud/auth/login",
      {{"email", "devices@example.test"},
       {"password", "long enough"},
       {"device",
        {{"keyAlgorithm", "p256"}, {"publicKey", "phone"}, {"displayName", "Work phone"}, {"platform", "ios"}}}});
  ASSERT_TRUE(phone && phone->contains("session")) << (phone ? phone->dump() : "no answer");
  const std::string phone_token = (*phone)["session"]["token"];
  const std::string phone_id = (*phone)["session"]["deviceId"];

  // Settings → Active sessions, from the account menu.
  ASSERT_TRUE(flow.click("button[aria-label='Open profile']"));
  ASSERT_TRUE(
      flow.click(".tamsu-account-menu [role=menuitem][aria-label$='settings'], "
                 ".tamsu-account-menu [role=menuitem][aria-label$='new device']"));
  ASSERT_EQ(flow.when("[...document.querySelectorAll('[role=dialog] [role=tab]')].some((t) => t.textContent === "
                      "'Active sessions')",
                      "[...document.querySelectorAll('[role=dialog] [role=tab]')].find((t) => t.textContent === "
                      "'Active sessions').click(); done(true);"),
            json(true));
  ASSERT_EQ(flow.when("q('button[aria-label=\"Terminate Work phone\"]') && q('.tamsu-settings-devices ul')"),
            json(true))
      << flow.shown();

  // This device gets a name of its own.
  ASSERT_EQ(flow.when("[...document.querySelectorAll('.tamsu-device-row button')].some((b) => b.textContent === "
                      "'Rename')",
                      "[...document.querySelectorAll('.tamsu-device-row button')].find((b) => b.textContent === "
                      "'Rename').click(); done(true);"),
            json(true));
  const std::string field = "[aria-label='Rename this device'] input";
  ASSERT_EQ(flow.when("q(" + json(field).dump() + ")"), json(true));
  ASSERT_TRUE(flow.clear(field));
  // The list is refreshed while the field is being edited (the phone renamed
  // itself): the page draws anew, and the field keeps what the user made of it.
  ASSERT_TRUE(call_cloud("PATCH", "/v1/cloud/auth/devices/" + phone_id, {{"displayName", "Work tablet"}}, phone_token));
  ASSERT_EQ(flow.when("true", "window.dispatchEvent(new CustomEvent('tamsu-cloud-devices-changed')); done(true);"),
            json(true));
  ASSERT_EQ(flow.when("q('button[aria-label=\"Terminate Work tablet\"]')"), json(true)) << flow.shown();
  ASSERT_TRUE(flow.type(field, "Desk at home"));
  ASSERT_EQ(flow.when("[...document.querySelectorAll('[aria-label=\"Rename this device\"] button')].some((b) => "
                      "b.textContent === 'Save')",
                      "[...document.querySelectorAll('[aria-label=\"Rename this device\"] button')].find((b) => "
                      "b.textContent === 'Save').click(); done(true);"),
            json(true));
  EXPECT_EQ(flow.when("!q('[aria-label=\"Rename this device\"]') && [...document.querySelectorAll('.tamsu-device-row "
                      "strong')].some((s) => s.textContent === 'Desk at home')"),
            json(true))
      << flow.shown();
  json renamed = json::array();
  for (const json& r : logged_requests(cloud, "PATCH", "/v1/cloud/auth/devices/"))
    if (r["path"] != "/v1/cloud/auth/devices/" + phone_id) renamed.push_back(r);
  ASSERT_EQ(renamed.size(), 1u) << renamed.dump();
  EXPECT_EQ(renamed[0]["body"].value("displayName", ""), "Desk at home");

  // The phone is terminated after the confirmation; its session ends.
  ASSERT_TRUE(flow.click("button[aria-label='Terminate Work tablet']"));
  ASSERT_EQ(flow.when("[...document.querySelectorAll('[role=alertdialog] button')].some((b) => b.textContent === "
                      "'Terminate access')",
                      "[...document.querySelectorAll('[role=alertdialog] button')].find((b) => b.textContent === "
                      "'Terminate access').click(); done(true);"),
            json(true));
  EXPECT_EQ(flow.when("!q('[role=alertdialog]') && !q('button[aria-label=\"Terminate Work tablet\"]')",
                      "done(document.querySelector('.tamsu-settings-devices').innerText.includes('Your other devices "
                      "will appear here after they sign in.'));"),
            json(true))
      << flow.shown();
  const json terminated = logged_requests(cloud, "DELETE", "/v1/cloud/auth/devices/");
  ASSERT_EQ(terminated.size(), 1u) << terminated.dump();
  EXPECT_EQ(terminated[0]["path"], "/v1/cloud/auth/devices/" + phone_id);
  const auto after = call_cloud("GET", "/v1/cloud/auth/devices", nullptr, phone_token);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->contains("devices")) << "the terminated device still reads the account: " << after->dump();
}

}  // namespace
}  // namespace tamsu::desktop

// The settings in the real window: the profile saying that the account's
// secrets are in private files, with no keyring to keep them; every section
// read in the dark theme and again in the light one, its text measured
// against what the web view draws behind it; then the account's active devices, this device renamed and
// another device of the account terminated, both reaching the fake cloud, the
// terminated device's session no longer accepted.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// done({measured, low}) for the dialog's text and fields: each one's colour,
// laid over what its ancestors paint behind it, against that background, with
// WCAG AA's 4.5:1 (3:1 for large text, and for a mark hidden from assistive
// technology, which is an icon). Disabled controls are exempt, as WCAG has
// them.
constexpr const char* kSettingsContrast = R"JS(
  const canvas = document.createElement('canvas').getContext('2d');
  const parse = (c) => {
    let m = c.match(/^rgba?\(([^)]*)\)$/);
    if (m) {
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    }
    m = c.match(/^color\(srgb ([^)]*)\)$/);
    if (m) {
      const p = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
      return [p[0] * 255, p[1] * 255, p[2] * 255, p.length > 3 ? p[3] : 1];
    }
    canvas.clearRect(0, 0, 1, 1);
    canvas.fillStyle = c;
    canvas.fillRect(0, 0, 1, 1);
    const d = canvas.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  };
  const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
  const luminance = (c) => {
    const f = (v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const behind = (element) => {
    const layers = [];
    for (let e = element; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    return layers.reduceRight((below, layer) => over(layer, below), [255, 255, 255, 1]);
  };
  const low = [];
  let measured = 0;
  const measure = (element, text) => {
    if (element.closest(':disabled, [aria-disabled=true], .sr-only')) return;
    const box = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    if (box.width < 2 || box.height < 2 || style.visibility !== 'visible') return;
    let opacity = 1;
    for (let e = element; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    if (opacity === 0) return;
    const bg = behind(element);
    const fg = parse(style.color);
    fg[3] *= opacity;
    const a = luminance(over(fg, bg));
    const b = luminance(bg);
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (Number(style.fontWeight) >= 700 && size >= 18.66);
    const need = large || element.closest('[aria-hidden=true]') ? 3 : 4.5;
    measured += 1;
    if (ratio < need)
      low.push(`${text.trim().slice(0, 40)}: ${ratio.toFixed(2)} (${style.color} on rgb(${bg.slice(0, 3).map(Math.round)}))`);
  };
  const dialog = document.querySelector('.tamsu-settings-dialog');
  const walker = document.createTreeWalker(dialog, NodeFilter.SHOW_TEXT);
  for (let node; (node = walker.nextNode());) if (node.textContent.trim()) measure(node.parentElement, node.textContent);
  for (const field of dialog.querySelectorAll('input:not([type=checkbox], [type=radio], [type=range]), select, textarea'))
    if (field.value) measure(field, field.value);
  done({measured, low});
)JS";

TEST(DevicesEndToEnd, EverySettingsSectionReadsInBothThemesAndThisDeviceIsRenamedAndAnotherIsTerminated) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=acct_e2edevice01"));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "devices@example.test"));

  // Another device of the account signs in, once the window's chat sync follows the account's stream.
  bool following = false;
  for (int i = 0; i < 200 && !following; ++i) {
    following = session.invoke("desktop_chat_sync_cursor", {{"accountId", "acct_e2edevice01"}})["value"]
                    .value("cursor", json())
                    .is_string();
    if (!following) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(following) << "the window's chat sync never stored its place in the stream";
  const auto phone = call_cloud(
      "POST", "/v1/cloud/auth/login",
      {{"email", "devices@example.test"},
       {"password", "long enough"},
       {"device",
        {{"keyAlgorithm", "p256"}, {"publicKey", "phone"}, {"displayName", "Work phone"}, {"platform", "ios"}}}});
  ASSERT_TRUE(phone && phone->contains("session")) << (phone ? phone->dump() : "no answer");
  const std::string phone_token = (*phone)["session"]["token"];
  const std::string phone_id = (*phone)["session"]["deviceId"];

  // The account menu says a new device needs review and opens the settings on the devices, which ends the badge.
  const std::string badge = "q('[aria-label=\"A new device needs review\"]')";
  EXPECT_EQ(flow.when(badge), json(true)) << flow.shown();
  ASSERT_TRUE(flow.click("button[aria-label='Open profile']"));
  ASSERT_TRUE(flow.click(".tamsu-account-menu [role=menuitem][aria-label='Open settings to review a new device']"));
  EXPECT_EQ(flow.when("[...document.querySelectorAll('.tamsu-settings-rail [role=tab]')].find((t) => "
                      "t.getAttribute('aria-selected') === 'true')?.textContent === 'Active sessions' && !" +
                      badge),
            json(true))
      << flow.shown();

  // The dark theme chosen under Appearance; every section reads in it, and again once light is chosen back.
  const std::string tabs = "[...document.querySelectorAll('.tamsu-settings-rail [role=tab]')]";
  const json names = flow.when(tabs + ".length > 1", "done(" + tabs + ".map((t) => t.textContent));");
  ASSERT_TRUE(names.is_array() && names.size() >= 5) << names.dump();
  // No secret store answers here (the test's session has no bus): the profile says where the secrets are.
  const std::string profile = tabs + ".find((t) => t.textContent === 'Profile')";
  ASSERT_EQ(flow.when(profile, profile + ".click(); done(true);"), json(true));
  EXPECT_EQ(flow.when("q('.tamsu-settings-profile .tamsu-settings-note')",
                      "done(q('.tamsu-settings-profile .tamsu-settings-note').textContent);"),
            json("This account's secrets are kept in private files on this computer that only your user can read, "
                 "not in the system keyring."))
      << flow.shown();
  for (const std::string mode : {"Dark", "Light"}) {
    const std::string theme = mode == "Dark" ? "theme-dark" : "theme-light";
    ASSERT_EQ(flow.when(tabs + ".some((t) => t.textContent === 'Appearance')",
                        tabs + ".find((t) => t.textContent === 'Appearance').click(); done(true);"),
              json(true));
    ASSERT_TRUE(flow.click("[role=radiogroup][aria-label='Theme mode'] input[aria-label=" + mode + "]"));
    ASSERT_EQ(flow.when("document.body.classList.contains('" + theme + "')"), json(true)) << mode;
    for (const json& name : names) {
      const std::string tab = tabs + ".find((t) => t.textContent === " + name.dump() + ")";
      ASSERT_EQ(flow.when(tab, tab + ".click(); done(true);"), json(true));
      const json read =
          flow.when(tab + ".getAttribute('aria-selected') === 'true' && q('.tamsu-settings-page').innerText.trim()",
                    kSettingsContrast);
      ASSERT_TRUE(read.is_object() && read.contains("low")) << read.dump();
      EXPECT_GE(read["measured"].get<int>(), 3) << name << " in " << mode << ": " << read.dump();
      EXPECT_EQ(read["low"], json::array()) << name << " in " << mode << " reads poorly";
    }
  }
  EXPECT_EQ(session.run("done(localStorage.getItem('tamsu.themeMode.v1'));"), json("light"));

  // Active sessions.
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
}  // namespace tamsu::desktop::interface_e2e

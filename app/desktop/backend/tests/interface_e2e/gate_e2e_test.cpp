// A new account without any model provider in the real window, signed up at
// once: the provider gate opens over the workspace with the providers to
// connect, and skipping it leaves the chat usable, where a message then says
// no provider is configured.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

TEST(GateEndToEnd, WithoutAProviderTheGateOpensAndOnceSkippedAMessageSaysNoProviderIsConfigured) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=acct_e2egate01"));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  // No model settings: the account has no provider at all.
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  // Sign up at once: "Sign up" is clicked as soon as it shows and the form filled at once. The window's
  // change to the sign-up shape is held (as a slow window manager may take its time): the form takes the
  // account all the same, once the window has had its first shape.
  const std::string tab =
      "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === 'Sign up')";
  ASSERT_EQ(flow.when(tab,
                      "const b = window.__TAMSU__; const invoke = b.invoke.bind(b);"
                      " window.__shapes = new Promise((r) => { window.__releaseShapes = r; });"
                      " b.invoke = (name, args) => name === 'desktop_set_auth_window_surface' && args?.surface === "
                      "'signup' ? window.__shapes.then(() => invoke(name, args)) : invoke(name, args);"
                      " window.__clickedAt = Date.now(); " +
                          tab + ".click(); done(true);"),
            json(true));
  ASSERT_TRUE(flow.type("input[type=email]", "gate@example.test"));
  ASSERT_TRUE(flow.type("input[type=password]", "long enough", 0));
  ASSERT_TRUE(flow.type("input[type=password]", "long enough", 1));
  const json usable =
      flow.when("!q(\"button[aria-label='Create account']\").disabled", "done(Date.now() - window.__clickedAt);");
  EXPECT_TRUE(usable.is_number()) << "the filled form stayed disabled: " << usable.dump();
  ASSERT_EQ(flow.when("true", "window.__releaseShapes(); done(true);"), json(true));
  ASSERT_TRUE(flow.click("button[aria-label='Create account']"));
  ASSERT_EQ(flow.when("q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]')"), json(true))
      << flow.shown();

  // The app's pages read no file of the computer by its file: address.
  const auto secret = app_data.path() / "secret.txt";
  testing::write_text(secret, "not for the page");
  const std::string address = json("file://" + secret.string()).dump();
  const std::string reads =
      "const read = (p) => p.then((t) => t.includes('not for the page'), () => false);"
      "const xhr = new Promise((resolve, reject) => { const x = new XMLHttpRequest();"
      " x.onload = () => resolve(x.responseText); x.onerror = reject; x.open('GET', " +
      address + "); x.send(); });" + "Promise.all([read(fetch(" + address +
      ").then((r) => r.text())), read(xhr)]).then((seen) => done(seen));";
  EXPECT_EQ(flow.when("true", reads), json({false, false}));

  const std::string gate = "q('section[aria-label=\"Connect a provider\"]')";
  EXPECT_EQ(flow.when(gate + " && " + gate + ".textContent.includes('LM Studio') && " + gate +
                          ".textContent.includes('OpenAI')",
                      "done([...document.querySelectorAll('section[aria-label=\"Connect a provider\"] "
                      "button.provider-skip')].length);"),
            json(1))
      << flow.shown();

  // Skipped: the gate stays away for the page's life and the composer takes a message.
  ASSERT_TRUE(flow.click("section[aria-label='Connect a provider'] button.provider-skip"));
  ASSERT_EQ(flow.when("!" + gate), json(true)) << flow.shown();
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "hello without a model"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(flow.when("transcript().includes('hello without a model') && document.body.innerText.includes('No provider "
                      "configured yet.')"),
            json(true))
      << flow.shown();
  EXPECT_EQ(flow.when("true", "done(!" + gate + ");"), json(true)) << "the dismissed gate came back by itself";
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

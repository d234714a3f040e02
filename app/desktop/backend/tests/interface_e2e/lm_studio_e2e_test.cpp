// LM Studio set up from the provider gate in the real window: the panel runs a
// fake `lms` found on the login shell's PATH (it records every call) against
// a fake OpenAI-compatible server on a port the system gave it, which the
// program takes for LM Studio's own. Start the server, run
// the installed model, save, "Save & enter chat": the chat's answer streams
// from that server. Then an OpenAI key saved in the window shows under
// "Saved access" in a second window, told through the broadcast channel.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

namespace fs = std::filesystem;

TEST(LmStudioEndToEnd, TheGatesPanelStartsTheServerRunsTheModelSavesItAndTheChatAnswersFromIt) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=acct_e2elmstudio1"));
  // LM Studio's local server: a fake model server, never on LM Studio's default port.
  ListeningFake server = start_listening_fake("fake-model-server.mjs", {"--piece-delay-ms", "50"});
  ASSERT_FALSE(server.origin.empty()) << "the fake LM Studio server did not start";
  const std::string port = server.origin.substr(server.origin.rfind(':') + 1);

  testing::TempDir tools("fake-lms");
  const fs::path bin = tools.path() / "bin";
  const fs::path state = tools.path() / "state";
  fs::create_directories(bin);
  fs::create_directories(state);
  const auto source = core::env::get("TAMSU_TEST_SOURCE_DIR").value_or(".");
  fs::create_symlink(fs::absolute(fs::path(source) / "app/desktop/web/fakes/fake-lms.sh"), bin / "lms");
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  const std::string path_before = core::env::get("PATH").value_or("/usr/bin:/bin");
  // The catalogue page is asked of the fake server too: nothing leaves this computer.
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud},
                                                 {"TAMSU_EDITION", "cloud"},
                                                 {"TAMSU_LM_STUDIO_ORIGIN", server.origin},
                                                 {"TAMSU_E2E_LM_STUDIO_BASE_URL", server.origin + "/v1"},
                                                 {"FAKE_LMS_STATE", state.string()},
                                                 {"PATH", bin.string() + ":" + path_before}});
  // The program has them; the flows after this one do not.
  core::env::set("PATH", path_before);
  core::env::remove("TAMSU_LM_STUDIO_ORIGIN");
  core::env::remove("TAMSU_E2E_LM_STUDIO_BASE_URL");
  core::env::remove("FAKE_LMS_STATE");
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  // The user's login shell puts `lms` on its PATH, and the application is installed.
  std::ofstream(session.home() / ".profile") << "PATH=\"" << bin.string() << ":$PATH\"\nexport PATH\n";
  fs::create_directories(session.home() / "Applications");
  std::ofstream(session.home() / "Applications" / "LM-Studio-0.3.9-x64.AppImage") << "";

  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "lms@example.test"));
  const std::string gate = "q('section[aria-label=\"Connect a provider\"]')";
  ASSERT_EQ(flow.when(gate + "?.querySelector('[aria-label=\"LM Studio\"]')",
                      gate + ".querySelector('[aria-label=\"LM Studio\"]').click(); done(true);"),
            json(true))
      << flow.shown();
  // The header's next step, once it reads `label`, clicked.
  const std::string panel = "q('[aria-label=\"LM Studio setup\"]')";
  const auto panel_text = [&] {
    return session.run("done(document.querySelector('[aria-label=\"LM Studio setup\"]')?.innerText ?? 'no panel');")
        .dump();
  };
  const auto next_step = [&](const std::string& label) {
    const std::string button =
        "[..." + panel +
        ".querySelectorAll('.setup-head button')].find((b) => b.textContent === " + json(label).dump() +
        " && !b.disabled)";
    // The panel's buttons ignore a second activation within 250 ms (a double
    // click): a press made too soon after the last one is made again.
    return flow.when(panel + " && " + button, "const press = () => { const b = " + button +
                                                  "; if (!b) return done(true); b.click(); setTimeout(press, 400); }; "
                                                  "press();");
  };
  // The headline says what is missing until the setup is done, then that it is ready.
  const std::string headline = panel + "?.querySelector('.setup-head h3')?.textContent";
  EXPECT_EQ(flow.when(headline + " === 'Not ready for Tamsu chat yet. Next: Start local server.'"), json(true))
      << panel_text();
  ASSERT_EQ(next_step("Start local server"), json(true)) << flow.shown();
  ASSERT_EQ(flow.when(panel + ".innerText.includes('Server running')"), json(true)) << flow.shown();
  ASSERT_EQ(next_step("Run installed model"), json(true)) << flow.shown();
  ASSERT_EQ(flow.when(panel + ".innerText.includes('Running and saved LM Studio with fake-model.')"), json(true))
      << panel_text();
  EXPECT_EQ(flow.when(headline + " === 'One local model, loaded correctly, ready for Tamsu chat.'"), json(true))
      << panel_text();
  const std::string enter =
      "[..." + panel + ".querySelectorAll('button')].find((b) => b.textContent === 'Save & enter chat')";
  ASSERT_EQ(flow.when(enter + " && !" + enter + ".disabled", enter + ".click(); done(true);"), json(true))
      << flow.shown();
  ASSERT_EQ(flow.when("!" + gate), json(true)) << flow.shown();

  // The chat answers from LM Studio's server. The entered chat is drawn anew
  // once it opens on the saved model, which may drop what was typed before.
  flow.when("q('.app-workspace-host:not([hidden])')?.innerText.includes('fake-model')");
  bool sent = false;
  for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
    ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "hello local model"));
    sent = flow.when("q('button.tamsu-send') && !q('button.tamsu-send').disabled",
                     "q('button.tamsu-send').click(); done(true);") == json(true);
  }
  ASSERT_TRUE(sent) << flow.shown();
  EXPECT_EQ(flow.when("transcript().includes('Echo: hello local model')"), json(true)) << flow.shown();

  // An OpenAI key saved in this window reaches the OpenAI page of a second
  // window through the broadcast channel, which carries no key. (The second
  // window shows the main page under one of the labels a window may have.)
  const std::string sid = session.session_id();
  const json first = session.request("GET", "/session/" + sid + "/window").value_or(json())["value"];
  ASSERT_EQ(session.run("window.__TAMSU__.invoke('plugin:webview|create_webview_window', {options: {label: 'call', "
                        "url: 'index.html', width: 1000, height: 760}}).then(() => done(true), (e) => "
                        "done(String(e)));"),
            json(true));
  json second;
  for (int i = 0; i < 100 && second.is_null(); ++i) {
    const json handles = session.request("GET", "/session/" + sid + "/window/handles").value_or(json());
    for (const json& h : handles.value("value", json::array()))
      if (h != first) second = h;
    if (second.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(second.is_null()) << "no second window";
  const auto switch_to = [&](const json& h) {
    return session.request("POST", "/session/" + sid + "/window", {{"handle", h}}).has_value();
  };
  // Settings → Authentication → OpenAI, in the window shown.
  const auto open_openai = [&] {
    const std::string tab =
        "[...document.querySelectorAll('[role=dialog] [role=tab]')].find((t) => t.textContent === 'Authentication')";
    const std::string card =
        "[...document.querySelectorAll('section[aria-label=Authentication] button.provider-row')].find((b) => "
        "b.querySelector('strong')?.textContent === 'OpenAI')";
    return flow.click("button[aria-label='Open profile']") &&
           flow.click(
               ".tamsu-account-menu [role=menuitem][aria-label$='settings'], .tamsu-account-menu "
               "[role=menuitem][aria-label$='new device']") &&
           flow.when(tab, tab + ".click(); done(true);") == json(true) &&
           flow.when(card, card + ".click(); done(true);") == json(true) &&
           flow.when("q('[aria-label=\"OpenAI sign-in\"]')") == json(true);
  };
  ASSERT_TRUE(switch_to(second));
  ASSERT_TRUE(open_openai()) << flow.shown();
  ASSERT_EQ(flow.when("!q('[aria-label=\"OpenAI sign-in\"] section[aria-label=\"Saved access\"]')",
                      "window.__heard = []; window.__channel = new BroadcastChannel('tamsu-auth'); "
                      "window.__channel.onmessage = (m) => window.__heard.push(m.data); done(true);"),
            json(true));
  ASSERT_TRUE(switch_to(first));
  ASSERT_TRUE(open_openai()) << flow.shown();
  const std::string add =
      "[...q('[aria-label=\"OpenAI sign-in\"]').querySelectorAll('button')].find((b) => b.textContent === 'Add key')";
  ASSERT_EQ(flow.when(add, add + ".click(); done(true);"), json(true));
  const std::string key = "sk-e2e-secret-key-0123456789";
  ASSERT_TRUE(flow.type(".sign-in-dialog input[type=password]", key));
  const std::string save =
      "[...document.querySelectorAll('.sign-in-dialog button')].find((b) => b.textContent === 'Save key' && "
      "!b.disabled)";
  ASSERT_EQ(flow.when(save, save + ".click(); done(true);"), json(true));
  ASSERT_TRUE(switch_to(second));
  EXPECT_EQ(flow.when("q('[aria-label=\"OpenAI sign-in\"] section[aria-label=\"Saved access\"]') && "
                      "window.__heard.length",
                      "done({saved: window.__heard.some((m) => m.reason === 'api-key-saved' && m.providerId === "
                      "'openai'), leaked: JSON.stringify(window.__heard).includes(" +
                          json(key).dump() + ")});"),
            json({{"saved", true}, {"leaked", false}}))
      << flow.shown();
  ASSERT_TRUE(switch_to(first));

  const std::string calls = testing::read_text(state / "calls");
  EXPECT_NE(calls.find("server start --port " + port + " --bind 127.0.0.1\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("load fake-model --context-length 4096 --identifier fake-model --yes\n"), std::string::npos)
      << calls;
  const json saved = session.invoke("desktop_auth_state");
  bool configured = false;
  for (const json& p : saved["value"].value("providers", json::array()))
    if (p.value("id", "") == "lm-studio") configured = p.value("configured", false);
  EXPECT_TRUE(configured) << saved.dump();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

// Calls in the real window: Ada calls Bob from their direct chat; the call
// window opens and rings while Bob's device sees the call as a request; the
// window folds on minimise (the main window shows the folded card) and goes
// away when Ada ends the call, which the cloud then holds as ended. Bob then
// calls Ada: her call window opens with the request and she declines it.
#include <algorithm>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

constexpr const char* kCallHelpers = R"JS(
  const nav = (name) => [...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith(name));
  const button = (text, root = document) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const named = (label) => q('[aria-label=' + JSON.stringify(label) + ']');
)JS";

// The WebDriver handles of the session's windows.
json window_handles(DesktopSession& session) {
  auto answer = session.request("GET", "/session/" + session.session_id() + "/window/handles");
  return answer ? (*answer)["value"] : json::array();
}

bool switch_to(DesktopSession& session, const std::string& handle) {
  return session.request("POST", "/session/" + session.session_id() + "/window", {{"handle", handle}}).has_value();
}

// The one call the fake cloud holds, once it has one.
json the_call(FakeCloudProcess& cloud) {
  for (int i = 0; i < 100; ++i) {
    const json calls = cloud.get("/__fake/state").value_or(json::object()).value("calls", json::array());
    if (calls.size() == 1) return calls[0];
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

TEST(CallsEndToEnd, ADirectCallRingsInItsWindowFoldsAndEndsAndACallBackIsDeclined) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string me = "acct_e2ecalls0001";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + me));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(me));
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "ada@example.test"));
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return session.run(std::string(kPageHelpers) + kCallHelpers + interface_e2e::when(ready, body));
  };
  const json main_handles = window_handles(session);
  ASSERT_EQ(main_handles.size(), 1u) << main_handles.dump();
  const std::string main_window = main_handles[0].get<std::string>();

  // Bob becomes a contact (Ada accepts on another of her devices; accepting in
  // the window is the People flow's) and writes; his chat opens from the Contact channel.
  OtherDevice bob;
  ASSERT_TRUE(bob.sign_up("bob@example.test", "Bob"));
  OtherDevice ada;
  ada.use(session.invoke("cloud_session_load")["value"]["token"].get<std::string>(), me);
  ASSERT_TRUE(become_contacts(bob, session.invoke("cloud_session_load")["value"]["token"].get<std::string>(), me));
  const std::string direct = "session:direct-person:" + std::min(me, bob.account()) + ":" + std::max(me, bob.account());
  const json conversation = bob.call("POST", "/v2/chat/conversations",
                                     {{"kind", "direct"},
                                      {"member_account_ids", {me}},
                                      {"client_session_id", direct},
                                      {"client_operation_id", "bob-opens-the-chat"}});
  ASSERT_TRUE(conversation.contains("conversation")) << conversation.dump();
  const std::string conversation_id = conversation["conversation"]["id"].get<std::string>();
  const json hello = {{"schema", 1},
                      {"blocks", {{{"type", "text"}, {"text", "Hi Ada, call me"}}}},
                      {"legacy_attachments", json::array()}};
  ASSERT_TRUE(bob.call("POST", "/v2/chat/conversations/" + conversation_id + "/messages",
                       {{"client_message_id", "bob-1"}, {"kind", "text"}, {"content", hello}})
                  .contains("message"));
  ASSERT_TRUE(flow.channel("Contact"));
  ASSERT_EQ(page("row('Bob')", "row('Bob').click(); done(true);"), json(true)) << flow.shown();

  // "Start voice call" in the chat's header: the cloud holds a ringing call that invites Bob.
  ASSERT_TRUE(flow.click(".tamsu-conversation-header button[aria-label='Start voice call']")) << flow.shown();
  const json call = the_call(cloud);
  ASSERT_TRUE(call.is_object()) << "no call reached the cloud; " << flow.shown();
  EXPECT_EQ(call["kind"], json("voice"));
  EXPECT_EQ(call["created_by_account_id"], json(me));
  const json requests = bob.call("GET", "/v2/calls/active");
  ASSERT_EQ(requests["calls"].size(), 1u) << requests.dump();
  bool bob_invited = false;
  for (const json& p : requests["calls"][0]["call"]["participants"])
    if (p["account_id"] == json(bob.account()) && p["state"] == json("invited")) bob_invited = true;
  EXPECT_TRUE(bob_invited) << requests.dump();

  // The call window opens, takes the call over and rings.
  std::string call_window;
  for (int i = 0; i < 100 && call_window.empty(); ++i) {
    for (const json& h : window_handles(session))
      if (h.get<std::string>() != main_window) call_window = h.get<std::string>();
    if (call_window.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(call_window.empty()) << "no call window opened; " << flow.shown();
  ASSERT_TRUE(switch_to(session, call_window));
  const json ringing = page("named('Bob call') && q('.app-call-status')?.textContent === 'Ringing…'",
                            "done(document.documentElement.classList.contains('app-call-window-root'));");
  ASSERT_EQ(ringing, json(true)) << ringing.dump();

  // Minimise folds it: the main window shows the folded card.
  ASSERT_TRUE(flow.click(".app-call-header button"));
  ASSERT_TRUE(switch_to(session, main_window));
  ASSERT_EQ(page("named('Call active in a separate window') && button('Open call window')"), json(true))
      << flow.shown();

  // Ended in the call window: the window goes away and the cloud holds the call as ended.
  ASSERT_TRUE(switch_to(session, call_window));
  ASSERT_EQ(page("named('End call')", "named('End call').click(); done(true);"), json(true));
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = window_handles(session).size() == 1;
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed) << "the call window stayed open";
  EXPECT_EQ(the_call(cloud)["state"], json("ended"));
  ASSERT_TRUE(switch_to(session, main_window));
  EXPECT_EQ(page("!named('Call active in a separate window') && "
                 "q('.tamsu-conversation-header button[aria-label=\"Start voice call\"]')"),
            json(true))
      << flow.shown();

  // Bob calls back: Ada's call window opens with the request, and she declines it there.
  const json bobs = bob.call("POST", "/v2/chat/conversations/" + conversation_id + "/calls",
                             {{"client_operation_id", "bob-calls-back"}, {"kind", "video"}});
  ASSERT_TRUE(bobs.contains("call")) << bobs.dump();
  std::string request_window;
  for (int i = 0; i < 100 && request_window.empty(); ++i) {
    for (const json& h : window_handles(session))
      if (h.get<std::string>() != main_window) request_window = h.get<std::string>();
    if (request_window.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(request_window.empty()) << "no call window for Bob's call; " << flow.shown();
  ASSERT_TRUE(switch_to(session, request_window));
  ASSERT_EQ(page("named('Incoming call controls') && document.body.innerText.includes('Incoming video call')",
                 "named('Decline call').click(); done(true);"),
            json(true));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = window_handles(session).size() == 1;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the declined call's window stayed open";
  const json declined = bob.call("GET", "/v2/calls/active");
  EXPECT_TRUE(declined["calls"].empty()) << declined.dump();
  ASSERT_TRUE(switch_to(session, main_window));

  // Ada calls Bob from her other device and he answers: this window offers to move the call here, once, and the
  // offer goes when the call ends there.
  const json elsewhere = ada.call("POST", "/v2/chat/conversations/" + conversation_id + "/calls",
                                  {{"client_operation_id", "ada-calls-from-her-phone"}, {"kind", "voice"}});
  ASSERT_TRUE(elsewhere.contains("call")) << elsewhere.dump();
  const std::string other_call = elsewhere["call"]["id"].get<std::string>();
  ASSERT_TRUE(bob.call("POST", "/v2/calls/" + other_call + "/join").contains("call"));
  const std::string banners =
      "[...document.querySelectorAll('.app-call-banner')].filter((b) => b.textContent.includes('Active on another "
      "device'))";
  EXPECT_EQ(page(banners + ".length === 1", "done(" + banners + "[0].textContent);"),
            json("BobVoice callActive on another deviceMove here"))
      << flow.shown();
  ASSERT_TRUE(ada.call("POST", "/v2/calls/" + other_call + "/end").contains("call"));
  EXPECT_EQ(page("!q('.app-call-banner')"), json(true)) << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

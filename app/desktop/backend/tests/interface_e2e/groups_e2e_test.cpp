// Cloud conversations with other accounts in the real window: a second
// account, driven over the fake cloud's HTTP API as its own device would,
// writes to the user, who answers; the realtime socket brings each change.
// The second account sees the window's account online while the window is
// up and offline once it quits, and its request to the user's agent is
// answered by this window's local agent; the user's request to the second
// account's agent, whose desktop is not running, goes to the cloud's
// fallback and, unanswered, ends in the no-reply notice.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// Page script: the rail's tab by its name, a nav button by its label, the newest chip of the user's messages.
constexpr const char* kRailHelpers = R"JS(
  const tab = (name) => [...document.querySelectorAll('.tamsu-session-rail [role=tab]')].find((t) => t.textContent.startsWith(name));
  const nav = (name) => [...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith(name));
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const chips = () => [...document.querySelectorAll('[role=log] .tamsu-chip')].map((c) => c.textContent);
)JS";

// The status the fake cloud gives `viewer` for its contact `account`, waited for up to `wait`; how long it took.
std::chrono::steady_clock::duration wait_for_presence(OtherDevice& viewer, const std::string& account,
                                                      const std::string& status, std::chrono::seconds wait) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < wait) {
    const json reply = viewer.call("GET", "/v1/cloud/presence/contacts");
    for (const json& p : reply.value("presence", json::array()))
      if (p.value("account_id", "") == account && p.value("status", "") == status)
        return std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(100ms);
  }
  return std::chrono::steady_clock::duration::max();
}

// Asks the running `program` (the window session's own copy) to quit, as a log-out would; false when none runs.
bool quit_program(const std::filesystem::path& program) {
  bool found = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
      continue;
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_error) != program || link_error) continue;
    found = ::kill(static_cast<pid_t>(std::stoi(name)), SIGTERM) == 0 || found;
  }
  return found;
}

// The final agent-response envelope of `from` answering `request` in the conversation, waited for up to 30 s.
json wait_for_answer(OtherDevice& viewer, const std::string& conversation, const std::string& from,
                     const std::string& request) {
  const std::string prefix = "tamsu-cloud-agent-response:";
  for (int i = 0; i < 300; ++i) {
    const json messages = viewer.call("GET", "/v2/chat/conversations/" + conversation + "/messages");
    for (const json& m : messages.value("messages", json::array())) {
      const std::string text = m["content"]["blocks"][0].value("text", "");
      if (m.value("sender_account_id", "") != from || !text.starts_with(prefix)) continue;
      const auto bytes = core::text::decode_base64url(std::string_view(text).substr(prefix.size()));
      const json reply = bytes ? json::parse(*bytes, nullptr, false) : json();
      if (reply.is_object() && reply.value("requestId", "") == request &&
          reply.value("deliveryState", "") != "processing")
        return reply;
    }
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

// One window session for both flows: a direct chat with a contact, then a request from the user's other device.
TEST(CloudConversationsEndToEnd, DirectMessagesBothWaysAndARequestFromAnotherDeviceAnsweredHere) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string me = "acct_e2edirect001";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + me));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(me));
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "ada@example.test"));
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return session.run(std::string(kPageHelpers) + kRailHelpers + interface_e2e::when(ready, body));
  };

  // Bob, on his own device, asks to be a contact; Ada accepts on the Contacts page.
  OtherDevice bob;
  ASSERT_TRUE(bob.sign_up("bob@example.test", "Bob"));
  ASSERT_TRUE(bob.call("POST", "/v1/cloud/contacts/requests", {{"peerAccountId", me}}).is_object());
  ASSERT_EQ(page("nav('Contacts')", "nav('Contacts').click(); done(true);"), json(true));
  ASSERT_EQ(page("button('Accept')", "button('Accept').click(); done(true);"), json(true));
  ASSERT_EQ(page("!button('Accept') && nav('Chats')", "nav('Chats').click(); done(true);"), json(true));
  // The window has said Ada is online since it started and beats every 10 s: Bob, now her contact, sees it
  // within one beat.
  EXPECT_LT(wait_for_presence(bob, me, "online", 11s), 11s) << "Bob does not see Ada online";

  // Bob writes; the realtime socket's notice brings it into the Contact channel.
  const std::string direct = "session:direct-person:" + std::min(me, bob.account()) + ":" + std::max(me, bob.account());
  const json conversation = bob.call("POST", "/v2/chat/conversations",
                                     {{"kind", "direct"},
                                      {"member_account_ids", {me}},
                                      {"client_session_id", direct},
                                      {"client_operation_id", "bob-opens-the-chat"}});
  ASSERT_TRUE(conversation.contains("conversation")) << conversation.dump();
  const std::string conversation_id = conversation["conversation"]["id"].get<std::string>();
  const auto text_content = [](const std::string& text) {
    return json{{"schema", 1}, {"blocks", {{{"type", "text"}, {"text", text}}}}, {"legacy_attachments", json::array()}};
  };
  ASSERT_TRUE(
      bob.call("POST", "/v2/chat/conversations/" + conversation_id + "/messages",
               {{"client_message_id", "bob-1"}, {"kind", "text"}, {"content", text_content("Hi Ada, it is Bob")}})
          .contains("message"));
  ASSERT_EQ(page("tab('Contact')", "tab('Contact').click(); done(true);"), json(true));
  EXPECT_EQ(page("row('Bob')", "row('Bob').click(); done(true);"), json(true)) << flow.shown();
  EXPECT_EQ(page("transcript().includes('Hi Ada, it is Bob')"), json(true)) << flow.shown();
  // The page went to the back end's chat-sync cache too.
  const json cached = session.invoke("desktop_chat_sync_load", {{"accountId", me}});
  EXPECT_NE(cached.dump().find("Hi Ada, it is Bob"), std::string::npos) << cached.dump().substr(0, 500);

  // Shown, Bob's message counts as read: his device sees Ada's read mark.
  // The mark waits on the window's focus and the page's next frames: up to 60 s beside the whole build's tests.
  bool read_by_ada = false;
  for (int i = 0; i < 600 && !read_by_ada; ++i) {
    const json state = cloud.get("/__fake/state").value_or(json::object());
    for (const json& c : state.value("conversations", json::array()))
      if (c.value("id", "") == conversation_id && c["read"].value(me, 0) >= 1) read_by_ada = true;
    if (!read_by_ada) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(read_by_ada) << "Ada's read mark did not reach the cloud";

  // Ada answers: shown at once as sending, delivered once the cloud has it, then read once Bob's device
  // has read it.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "Hello Bob, good to hear from you"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(
      page("transcript().includes('Hello Bob, good to hear from you') && chips()[0] === 'Delivered'", "done(chips());"),
      json::parse(R"(["Delivered"])"))
      << flow.shown();
  const json bobs_view = bob.call("GET", "/v2/chat/conversations/" + conversation_id + "/messages");
  ASSERT_EQ(bobs_view["messages"].size(), 2u) << bobs_view.dump();
  EXPECT_EQ(bobs_view["messages"][1]["content"]["blocks"][0]["text"], json("Hello Bob, good to hear from you"));
  bob.call("POST", "/v2/chat/conversations/" + conversation_id + "/read", {{"sequence", 2}});
  EXPECT_EQ(page("chips()[0] === 'Read'", "done(chips());"), json::parse(R"(["Read"])")) << flow.shown();

  // Bob asks Ada's agent in their chat: this window claims the request, runs it on the fake model under a
  // lease and the answer reaches Bob in the chat.
  const json asked = bob.call(
      "POST", "/v2/chat/conversations/" + conversation_id + "/messages",
      {{"client_message_id", "bob-asks"}, {"kind", "text"}, {"content", text_content("@adatamsu what is the plan")}});
  ASSERT_TRUE(asked.contains("message")) << asked.dump();
  const json contact_answer = wait_for_answer(bob, conversation_id, me, asked["message"]["id"].get<std::string>());
  ASSERT_FALSE(contact_answer.is_null()) << "no answer to Bob's request; " << flow.shown();
  EXPECT_EQ(contact_answer.value("deliveryState", ""), "complete") << contact_answer.dump();
  EXPECT_NE(contact_answer.value("text", "").find("what is the plan"), std::string::npos) << contact_answer.dump();
  // It carries the finished turn's snapshot.
  EXPECT_EQ(contact_answer["execution"].value("phase", ""), "complete") << contact_answer.dump();
  EXPECT_EQ(contact_answer["execution"].value("summary", ""), "Execution complete") << contact_answer.dump();

  // Ada's other device asks her own agent; this window claims the request, runs it on the fake model
  // under a lease and answers into the same chat. It asks once the window has beaten twice (20 s after
  // sign-in): the window's cloud requests, empty answers and all, keep going that long and longer.
  bool beaten = false;
  for (int i = 0; i < 160 && !beaten; ++i) {
    beaten = logged_requests(cloud, "POST", "/v1/cloud/presence/heartbeat").size() >= 2;
    if (!beaten) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(beaten) << "the window's presence beats stopped reaching the cloud";
  OtherDevice phone;
  phone.use(session.invoke("cloud_session_load")["value"]["token"].get<std::string>(), me);
  const json own = phone.call("POST", "/v2/chat/conversations",
                              {{"kind", "ai"},
                               {"member_account_ids", json::array()},
                               {"client_session_id", "session:e2e-plan"},
                               {"client_operation_id", "phone-opens-the-plan"}});
  ASSERT_TRUE(own.contains("conversation")) << own.dump();
  const std::string own_id = own["conversation"]["id"].get<std::string>();
  ASSERT_TRUE(phone
                  .call("POST", "/v2/chat/conversations/" + own_id + "/messages",
                        {{"client_message_id", "phone-1"}, {"kind", "text"}, {"content", text_content("plan my day")}})
                  .contains("message"));
  // The answer is an agent-response envelope; the final one carries the fake model's text.
  const std::string prefix = "tamsu-cloud-agent-response:";
  json answer;
  for (int i = 0; i < 300 && answer.is_null(); ++i) {
    const json messages = phone.call("GET", "/v2/chat/conversations/" + own_id + "/messages");
    for (const json& m : messages.value("messages", json::array())) {
      const std::string text = m["content"]["blocks"][0].value("text", "");
      if (m.value("client_message_id", "") == "phone-1" || !text.starts_with(prefix)) continue;
      const auto bytes = core::text::decode_base64url(std::string_view(text).substr(prefix.size()));
      const json reply = bytes ? json::parse(*bytes, nullptr, false) : json();
      if (reply.is_object() && reply.value("deliveryState", "") != "processing") answer = reply;
    }
    if (answer.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(answer.is_null()) << "no answer to the other device's request; " << flow.shown();
  EXPECT_EQ(answer.value("deliveryState", ""), "complete") << answer.dump();
  EXPECT_EQ(answer.value("text", ""), "Echo: plan my day") << answer.dump();
  // One run for Bob's request, one for the other device's.
  const json runs = cloud.get("/__fake/state").value_or(json::object()).value("runs", json::array());
  ASSERT_EQ(runs.size(), 2u) << runs.dump();
  for (const json& run : runs) EXPECT_EQ(run["status"], json("leased")) << run.dump();
  ASSERT_EQ(page("tab('Agent')", "tab('Agent').click(); done(true);"), json(true));
  EXPECT_EQ(page("row('plan my day')", "row('plan my day').click(); done(true);"), json(true)) << flow.shown();

  // The other device asks for background work: the agent starts a background session here, whose cloud copy
  // this window writes under the request, and the answer names it.
  const json spawn =
      phone.call("POST", "/v2/chat/conversations/" + own_id + "/messages",
                 {{"client_message_id", "phone-2"},
                  {"kind", "text"},
                  {"content", text_content("tool:task_operator {\"action\": \"spawn\", \"taskName\": \"tidy_notes\", "
                                           "\"taskTitle\": \"Tidy the notes\", \"message\": \"tidy the notes\"}")}});
  ASSERT_TRUE(spawn.contains("message")) << spawn.dump();
  const std::string spawn_id = spawn["message"]["id"].get<std::string>();
  const json started = wait_for_answer(phone, own_id, me, spawn_id);
  ASSERT_FALSE(started.is_null()) << "no answer to the background request; " << flow.shown();
  ASSERT_EQ(started.value("backgroundSessions", json::array()).size(), 1u) << started.dump();
  const json background = started["backgroundSessions"][0];
  EXPECT_EQ(background.value("title", ""), "Tidy the notes") << started.dump();
  json written;
  for (int i = 0; i < 100 && written.is_null(); ++i) {
    for (const json& w : cloud.get("/__fake/subsessions").value_or(json::object()).value("writes", json::array()))
      if (w.value("sessionId", "") == background.value("sessionId", "")) written = w;
    if (written.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(written.is_null()) << "the background session's copy never reached the cloud";
  EXPECT_EQ(written["body"].value("parentRequestId", ""), spawn_id) << written.dump();
  EXPECT_EQ(written["body"].value("title", ""), "Tidy the notes") << written.dump();

  // Ada asks Bob's agent, and no desktop of Bob's runs: the cloud is asked to run it in his place, and with no
  // answer the chat says so once the wait ran out (4 s in this build).
  ASSERT_EQ(page("tab('Contact')", "tab('Contact').click(); done(true);"), json(true));
  ASSERT_EQ(page("row('Bob')", "row('Bob').click(); done(true);"), json(true)) << flow.shown();
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "@bobtamsu are you there?"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(page("transcript().includes('Cloud Agent did not reply yet. The owner device may be offline or still "
                 "starting.')"),
            json(true))
      << flow.shown();
  const json fallbacks = cloud.get("/__fake/state").value_or(json::object()).value("fallbackRuns", json::array());
  ASSERT_EQ(fallbacks.size(), 1u) << fallbacks.dump();
  EXPECT_EQ(fallbacks[0].value("ownerAccountId", ""), bob.account());
  EXPECT_TRUE(fallbacks[0].value("idempotencyKey", "").starts_with("cloud-agent-fallback:")) << fallbacks.dump();

  // Ada's program is told to quit, as the system does at log-out: Bob sees her offline.
  ASSERT_TRUE(quit_program(session.program())) << "the program was not found running";
  EXPECT_LT(wait_for_presence(bob, me, "offline", 10s), 10s) << "Bob still sees Ada online after she quit";
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

// The chat stream of two windows of two accounts while a third account,
// driven over the fake cloud's HTTP API, signs in on a second device, names
// a chat for itself and writes to both: each window's stream holds only its
// own account's events, and each window shows what was written to it, at
// once and again after more of the others' traffic. The rail's sync mark
// says whether messages sync: green while they do, even where the web engine
// takes the computer to be offline (a private network), red with what failed
// once the runs keep failing, green again once one works. A direct chat far
// longer than what a window keeps of it reads up to its first message, each
// message drawn once and in order.
#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

constexpr const char* kSyncRailHelpers = R"JS(
  const tab = (name) => [...document.querySelectorAll('.tamsu-session-rail [role=tab]')].find((t) => t.textContent.startsWith(name));
  const syncMark = () => q('.tamsu-session-rail .tamsu-sync-status');
)JS";

std::string sync_direct_session(const std::string& a, const std::string& b) {
  return "session:direct-person:" + std::min(a, b) + ":" + std::max(a, b);
}

// `from` opens its direct chat with `to`; the conversation's id, empty when the cloud refused.
std::string open_direct_chat(OtherDevice& from, const std::string& to) {
  const json opened = from.call("POST", "/v2/chat/conversations",
                                {{"kind", "direct"},
                                 {"member_account_ids", {to}},
                                 {"client_session_id", sync_direct_session(from.account(), to)},
                                 {"client_operation_id", from.account() + " opens " + to}});
  return opened.is_object() && opened.contains("conversation") ? opened["conversation"].value("id", "") : "";
}

TEST(ChatSyncEndToEnd, TwoWindowsFollowTheirStreamsWhileAThirdAccountSignsInAndWrites) {
  SignedInWindow ada({.account = "acct_e2esyncada01", .email = "ada@example.test"});
  ASSERT_TRUE(ada.failure().empty()) << ada.failure();
  SignedInWindow bob({.account = "acct_e2esyncbob01", .email = "bob@example.test", .fresh_cloud = false});
  ASSERT_TRUE(bob.failure().empty()) << bob.failure();
  const auto token_of = [](SignedInWindow& w) {
    return w.session.invoke("cloud_session_load")["value"].value("token", "");
  };
  OtherDevice cy;
  ASSERT_TRUE(cy.sign_up("cy@example.test", "Cy"));
  ASSERT_TRUE(become_contacts(cy, token_of(ada), "acct_e2esyncada01"));
  ASSERT_TRUE(become_contacts(cy, token_of(bob), "acct_e2esyncbob01"));
  const auto page = [](SignedInWindow& w, const std::string& ready, const std::string& body = "done(true);") {
    return w.session.run(std::string(kPageHelpers) + kSyncRailHelpers + interface_e2e::when(ready, body));
  };
  const auto open_cy = [&](SignedInWindow& w) {
    return page(w, "tab('Contact')", "tab('Contact').click(); done(true);") == json(true) &&
           page(w, "row('Cy')", "row('Cy').click(); done(true);") == json(true);
  };

  // Cy signs in on his phone, which names his chat with Bob for itself: events of Cy's stream alone.
  const json login = cy.call("POST", "/v1/cloud/auth/login",
                             {{"email", "cy@example.test"},
                              {"password", "long enough"},
                              {"device", {{"keyAlgorithm", "p256"}, {"publicKey", "k"}}}});
  ASSERT_TRUE(login.contains("session")) << login.dump();
  OtherDevice phone;
  phone.use(login["session"]["token"].get<std::string>(), cy.account());
  const std::string with_bob = open_direct_chat(phone, "acct_e2esyncbob01");
  ASSERT_FALSE(with_bob.empty());
  phone.call("PUT", "/v2/chat/conversations/" + with_bob + "/preferences",
             {{"client_operation_id", "cy-names-bob"}, {"expected_preferences_version", 1}, {"personal_title", "Bob"}});
  ASSERT_TRUE(phone.say(with_bob, "cy-bob-1", "Hi Bob, Cy here"));
  const std::string with_ada = open_direct_chat(phone, "acct_e2esyncada01");
  ASSERT_FALSE(with_ada.empty());
  ASSERT_TRUE(phone.say(with_ada, "cy-ada-1", "Hi Ada, Cy here"));

  ASSERT_TRUE(open_cy(bob)) << bob.flow.shown();
  EXPECT_EQ(page(bob, "transcript().includes('Hi Bob, Cy here')"), json(true)) << bob.flow.shown();
  ASSERT_TRUE(open_cy(ada)) << ada.flow.shown();
  EXPECT_EQ(page(ada, "transcript().includes('Hi Ada, Cy here')"), json(true)) << ada.flow.shown();

  // Bob's reading and Cy's chat with Bob go on beside Ada's stream; what Cy writes next reaches both.
  ASSERT_TRUE(phone.say(with_bob, "cy-bob-2", "Second note for Bob"));
  EXPECT_EQ(page(bob, "transcript().includes('Second note for Bob')"), json(true)) << bob.flow.shown();
  ASSERT_TRUE(phone.say(with_ada, "cy-ada-2", "Second note for Ada"));
  EXPECT_EQ(page(ada, "transcript().includes('Second note for Ada')"), json(true)) << ada.flow.shown();
  for (SignedInWindow* w : {&ada, &bob}) {
    // Each window's cache took every page: its stored position comes to its account's head.
    const std::string account = w == &ada ? "acct_e2esyncada01" : "acct_e2esyncbob01";
    json heads;
    bool caught_up = false;
    for (int i = 0; i < 100 && !caught_up; ++i) {
      heads =
          FakeCloudProcess::shared().get("/__fake/state").value_or(json::object()).value("streamHeads", json::object());
      const json cursor = w->session.invoke("desktop_chat_sync_cursor", {{"accountId", account}});
      caught_up = cursor["value"].is_object() && cursor["value"].value("lastStreamSeq", -1) == heads.value(account, -2);
      if (!caught_up) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(caught_up) << account << " stopped short of its stream's head " << heads.dump();
    EXPECT_EQ(page(*w, "syncMark() && !syncMark().classList.contains('tamsu-sync-down')"), json(true))
        << w->flow.shown();
  }
}

TEST(ChatSyncEndToEnd, TheSyncMarkIsRedOnlyWhileMessagesCannotSync) {
  // In a network without a way out the engine takes itself to be offline, though the cloud answers.
  SignedInWindow ada({.account = "acct_e2esyncmark01",
                      .email = "ada@example.test",
                      .env = {{"TAMSU_E2E_PAGE_SCRIPT",
                               "Object.defineProperty(Navigator.prototype, 'onLine', {configurable: true, get: () => "
                               "false}); addEventListener('load', () => dispatchEvent(new Event('offline')));"}}});
  ASSERT_TRUE(ada.failure().empty()) << ada.failure();
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return ada.session.run(std::string(kPageHelpers) + kSyncRailHelpers + interface_e2e::when(ready, body));
  };
  const std::string green =
      "syncMark() && !syncMark().classList.contains('tamsu-sync-down') && !q('.tamsu-sync-problem')";
  const std::string red =
      "syncMark()?.classList.contains('tamsu-sync-down') && q('.tamsu-sync-problem')?.textContent.startsWith("
      "'Messages cannot sync right now: Reliable chat sync and bootstrap both failed.')";
  ASSERT_EQ(page("navigator.onLine === false"), json(true));
  OtherDevice bob;
  ASSERT_TRUE(bob.sign_up("bob@example.test", "Bob"));
  const std::string chat = open_direct_chat(bob, "acct_e2esyncmark01");
  ASSERT_TRUE(bob.say(chat, "bob-1", "Are you there?"));
  // The window took Bob's message: its runs work, and the mark says so.
  bool synced = false;
  for (int i = 0; i < 150 && !synced; ++i) {
    synced = ada.session.invoke("desktop_chat_sync_load", {{"accountId", "acct_e2esyncmark01"}})
                 .dump()
                 .find("Are you there?") != std::string::npos;
    if (!synced) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(synced) << ada.flow.shown();
  EXPECT_EQ(page(green), json(true)) << ada.flow.shown();

  // Three runs in a row find the cloud's chat stream down (each its page and the snapshot after it): red, with why.
  ASSERT_TRUE(call_cloud("POST", "/__fake/script",
                         {{"path", "/v2/chat/sync"},
                          {"prefix", true},
                          {"status", 503},
                          {"times", 6},
                          {"body", {{"errorCode", "server_error"}, {"message", "Down for maintenance."}}}}));
  ASSERT_TRUE(bob.say(chat, "bob-2", "Hello?"));
  EXPECT_EQ(page(red), json(true)) << ada.flow.shown();
  // The next run works: green again, and the message is there.
  EXPECT_EQ(page(green), json(true)) << ada.flow.shown();
  EXPECT_NE(ada.session.invoke("desktop_chat_sync_load", {{"accountId", "acct_e2esyncmark01"}}).dump().find("Hello?"),
            std::string::npos);
}

TEST(ChatSyncEndToEnd, ALongDirectChatReadsUpToItsFirstMessageEachShownOnceInOrder) {
  SignedInWindow ada({.account = "acct_e2elongada01", .email = "ada@example.test"});
  ASSERT_TRUE(ada.failure().empty()) << ada.failure();
  ChatFlow& flow = ada.flow;
  OtherDevice bob;
  const std::string conversation = contact_opens_a_chat(flow, bob, "bob@example.test", "Bob", "acct_e2elongada01");
  ASSERT_FALSE(conversation.empty()) << flow.shown();
  // Longer than the newest messages the window keeps of a chat: the older ones come from the back end's store.
  constexpr int kMessages = 1000;
  ASSERT_TRUE(write_long_chat(bob, conversation, kMessages, 100000));
  const std::string chats =
      "[...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith('Chats'))";
  ASSERT_EQ(flow.when(chats, chats + ".click(); done(true);"), json(true));
  ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
  ASSERT_EQ(flow.when("row('Bob')", "row('Bob').click(); done(true);"), json(true));
  ASSERT_EQ(flow.when("transcript().includes(" + json(long_chat_text(kMessages)).dump() + ")"), json(true))
      << flow.shown();

  // Read up as a user scrolls, a wheel turn at a time; each step gives the numbers of the rows drawn, top down.
  const std::string step =
      std::string(kPageHelpers) +
      "const log = q('[role=log][aria-label=\"Conversation messages\"]');"
      " if (!log) { done(null); } else { const top = log.scrollTop;"
      " log.dispatchEvent(new WheelEvent('wheel', {deltaY: -log.clientHeight / 2, bubbles: true}));"
      " log.scrollTop = Math.max(0, top - log.clientHeight / 2);"
      " setTimeout(() => done({top, rows: [...log.querySelectorAll('article.tamsu-row')].map((r) => r.innerText)}),"
      " 100); }";
  const std::regex number("Message ([0-9]+) of the long chat");
  std::set<int> seen;
  for (int steps = 0, at_top = 0; steps < 3000 && at_top < 20 && !seen.contains(1); ++steps) {
    const json drawn = ada.session.run(step);
    ASSERT_TRUE(drawn.is_object()) << drawn.dump();
    std::vector<int> numbers;
    for (const json& text : drawn["rows"]) {
      std::smatch m;
      const std::string row = text.get<std::string>();
      if (std::regex_search(row, m, number)) numbers.push_back(std::stoi(m[1]));
    }
    for (std::size_t i = 1; i < numbers.size(); ++i)
      ASSERT_LT(numbers[i - 1], numbers[i]) << "rows drawn out of order or twice: " << drawn["rows"].dump();
    seen.insert(numbers.begin(), numbers.end());
    at_top = drawn["top"].get<double>() < 1 ? at_top + 1 : 0;
  }
  std::vector<int> missing;
  for (int n = 1; n <= kMessages; ++n)
    if (!seen.contains(n)) missing.push_back(n);
  EXPECT_TRUE(missing.empty()) << missing.size() << " messages never drawn, the first " << missing.front();

  // Back at the end (the list measures rows as it draws them, so it is scrolled there until it stays), what Bob
  // writes next shows after the last.
  ASSERT_EQ(flow.when("(() => { const l = q('[role=log]'); if (!l) return false; l.scrollTop = l.scrollHeight;"
                      " return l.scrollHeight - l.scrollTop - l.clientHeight < 2; })()"),
            json(true));
  ASSERT_TRUE(bob.say(conversation, "after-the-read", "Written after the read up"));
  EXPECT_EQ(flow.when("transcript().includes('Written after the read up')"), json(true)) << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

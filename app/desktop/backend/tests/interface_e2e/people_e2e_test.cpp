// People in the real window: contact requests from two other accounts arriving live on the Contacts page and
// accepted there (one from its review dialog), a direct chat started from a contact's details (its header following the
// contact's presence) with an emoji from the picker, the contact's answers that no reader can hold whole arriving
// beside a plain one, a plan card from the contact that she votes on in place, and a group of both made from the
// "Start a chat" popover and renamed by its creator, each change reaching the others through the fake cloud.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// Page script: nav and plain buttons by their text, an element by its label.
constexpr const char* kPeopleHelpers = R"JS(
  const nav = (name) => [...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith(name));
  const button = (text, root = document) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const named = (label) => q('[aria-label=' + JSON.stringify(label) + ']');
)JS";

// The group envelopes the fake cloud holds, read back from their base64url bodies.
std::vector<json> group_envelopes(FakeCloudProcess& cloud) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string prefix = "tamsu-cloud-group:";
  std::vector<json> out;
  const json state = cloud.get("/__fake/state").value_or(json::object());
  for (const json& m : state.value("messages", json::array())) {
    const std::string text = m["content"]["blocks"][0].value("text", "");
    if (!text.starts_with(prefix)) continue;
    std::string bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text.substr(prefix.size())) {
      const auto at = alphabet.find(c);
      if (at == std::string::npos) continue;
      buffer = (buffer << 6) | static_cast<unsigned>(at);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
      }
    }
    json envelope = json::parse(bytes, nullptr, false);
    if (envelope.is_object()) out.push_back(std::move(envelope));
  }
  return out;
}

// The first envelopes of `kind`, waited for up to 10 s.
std::vector<json> wait_for_envelopes(FakeCloudProcess& cloud, const std::string& kind) {
  for (int i = 0; i < 100; ++i) {
    std::vector<json> found;
    for (json& e : group_envelopes(cloud))
      if (e.value("kind", "") == kind) found.push_back(std::move(e));
    if (!found.empty()) return found;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

TEST(PeopleEndToEnd, ContactsAcceptedADirectChatWithAnEmojiAndAGroupOfBothCreatedAndRenamed) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string me = "acct_e2epeople001";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + me));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(me));
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "ada@example.test"));
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return session.run(std::string(kPageHelpers) + kPeopleHelpers + interface_e2e::when(ready, body));
  };

  // Ada waits on the Contacts page with its account socket open; Bob's and Cy's requests arrive while she looks,
  // each well before the store's 15 s refresh could bring it. She accepts both.
  OtherDevice bob;
  OtherDevice cy;
  ASSERT_TRUE(bob.sign_up("bob@example.test", "Bob"));
  ASSERT_TRUE(cy.sign_up("cy@example.test", "Cy"));
  ASSERT_EQ(page("nav('Contacts')", "nav('Contacts').click(); done(true);"), json(true));
  // Her own card says whom she is signed in as.
  EXPECT_EQ(page("q('section[aria-label=\"My card\"]')?.innerText.includes('Signed in to Tamsu as @')",
                 "done(q('section[aria-label=\"My card\"]').innerText.includes('ada@example.test'));"),
            json(true))
      << flow.shown();
  // The fake cloud holds her account socket open: what it sends her now reaches the page.
  bool socket_open = false;
  for (int i = 0; i < 100 && !socket_open; ++i) {
    const json open = cloud.get("/__fake/state").value_or(json::object()).value("accountSockets", json::array());
    socket_open = std::find(open.begin(), open.end(), json(me)) != open.end();
    if (!socket_open) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(socket_open) << "the window opened no account socket";
  for (OtherDevice* asker : {&bob, &cy}) {
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(asker->call("POST", "/v1/cloud/contacts/requests", {{"peerAccountId", me}}).is_object());
    ASSERT_EQ(
        page("[...document.querySelectorAll('button')].filter((b) => b.textContent.trim() === 'Accept').length === " +
             std::string(asker == &bob ? "1" : "2")),
        json(true))
        << flow.shown();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s) << "the request did not arrive live";
    // The navigation rail counts the requests waiting for an answer.
    EXPECT_EQ(page("nav('Contacts').getAttribute('aria-label') === 'Contacts, " +
                   std::string(asker == &bob ? "1 pending contact request" : "2 pending contact requests") + "'"),
              json(true))
        << flow.shown();
  }
  // Bob's from his row; Cy's from its review dialog.
  ASSERT_EQ(page("button('Accept') && !button('Accept').disabled", "button('Accept').click(); done(true);"), json(true))
      << flow.shown();
  // Once Bob's row is gone, Cy's is the one reviewed.
  ASSERT_EQ(
      page("named('Incoming contact requests') && !named('Incoming contact requests').innerText.includes('Bob') && "
           "button('Review', named('Incoming contact requests'))",
           "button('Review', named('Incoming contact requests')).click(); done(true);"),
      json(true))
      << flow.shown();
  ASSERT_EQ(page("named('Request review')?.innerText.includes('Cy wants to connect') && "
                 "button('Accept', named('Request review'))",
                 "button('Accept', named('Request review')).click(); done(true);"),
            json(true))
      << flow.shown();
  EXPECT_EQ(page("!named('Request review')"), json(true)) << flow.shown();
  ASSERT_EQ(page("!button('Accept') && [...document.querySelectorAll('.tamsu-contact-row')].length === 2 && "
                 "nav('Contacts').getAttribute('aria-label') === 'Contacts'"),
            json(true))
      << flow.shown();
  const json bobs_contacts = bob.call("GET", "/v1/cloud/contacts");
  ASSERT_EQ(bobs_contacts["contacts"].size(), 1u) << bobs_contacts.dump();
  EXPECT_EQ(bobs_contacts["contacts"][0]["accountId"], json(me));

  // Bob's details, "Message": the direct chat opens; a greeting with an emoji from the picker reaches Bob.
  ASSERT_EQ(
      page("[...document.querySelectorAll('.tamsu-contact-row')].find((r) => r.textContent.includes('Bob'))",
           "[...document.querySelectorAll('.tamsu-contact-row')].find((r) => r.textContent.includes('Bob')).click();"
           " done(true);"),
      json(true));
  ASSERT_EQ(page("named('Bob contact details') && button('Message', named('Bob contact details'))",
                 "button('Message', named('Bob contact details')).click(); done(true);"),
            json(true));
  ASSERT_EQ(page("q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]') && "
                 "!nav('Contacts')?.getAttribute('aria-current')"),
            json(true))
      << flow.shown();
  // The header reads Bob's presence, and follows it live when he comes online.
  const std::string subtitle = "q('.tamsu-conversation-header .tamsu-subtitle')?.textContent";
  EXPECT_EQ(page(subtitle + " === 'last seen recently'"), json(true)) << flow.shown();
  const auto online_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(call_cloud("POST", "/__fake/people/presence", {{"accountId", bob.account()}, {"status", "online"}}));
  EXPECT_EQ(page(subtitle + " === 'online'"), json(true)) << flow.shown();
  EXPECT_LT(std::chrono::steady_clock::now() - online_at, 4s) << "the presence change did not arrive live";
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "Hello Bob "));
  const std::string typed = "q('textarea[aria-label=Message]').value";
  ASSERT_EQ(page(typed + " === 'Hello Bob '"), json(true)) << flow.shown();
  ASSERT_TRUE(flow.click("button[aria-label='Emoji, stickers, and GIFs']"));
  ASSERT_EQ(page("q('[role=listbox] [role=option]')", "q('[role=listbox] [role=option]').click(); done(true);"),
            json(true));
  const json emoji = page(typed + ".length > 'Hello Bob '.length", "done(" + typed + ");");
  ASSERT_TRUE(emoji.is_string()) << emoji.dump();
  const std::string greeting = emoji.get<std::string>();
  ASSERT_GT(greeting.size(), std::string("Hello Bob ").size()) << "the picker inserted nothing";
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  bool bob_has_it = false;
  std::string greeting_id;
  for (int i = 0; i < 100 && !bob_has_it; ++i) {
    const json state = cloud.get("/__fake/state").value_or(json::object());
    for (const json& m : state.value("messages", json::array()))
      if (m["content"]["blocks"][0].value("text", "") == greeting) {
        bob_has_it = true;
        greeting_id = m.value("id", "");
      }
    if (!bob_has_it) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(bob_has_it) << "the greeting did not reach the cloud; " << flow.shown();

  // Bob answers with a text holding half a surrogate pair, content nested far past any reader's bound, then a
  // plain message: the page that carries all three is read whole, and the plain one shows in Ada's chat.
  std::string conversation_id;
  for (const json& m : cloud.get("/__fake/state").value_or(json::object()).value("messages", json::array()))
    if (m.value("id", "") == greeting_id) conversation_id = m.value("conversation_id", "");
  ASSERT_FALSE(conversation_id.empty());
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += R"({"parts":[)";
  for (int i = 0; i < 300; ++i) deep += "]}";
  const std::string path = "/v2/chat/conversations/" + conversation_id + "/messages";
  for (const std::string& body : std::vector<std::string>{
           R"({"client_message_id":"bob-poison-1","kind":"text","content":{"schema":1,"blocks":[{"type":"text",)"
           R"("text":"half \ud800 a pair"}]}})",
           R"({"client_message_id":"bob-poison-2","kind":"text","content":{"schema":1,"blocks":[{"type":"text",)"
           R"("text":"nested"}],"extra":)" +
               deep + "}}",
           R"({"client_message_id":"bob-after","kind":"text","content":{"schema":1,"blocks":[)"
           R"({"type":"text","text":"Still here, Ada"}]}})"})
    // The answer echoes the message, which this test's own reader would refuse as the back end did.
    ASSERT_FALSE(bob.send("POST", path, body, "application/json").is_string()) << body.substr(0, 200);
  EXPECT_EQ(page("transcript().includes('Still here, Ada')"), json(true)) << flow.shown();

  // Bob sends a plan card to vote on; Ada votes for Friday on it in her window, and Bob reads her vote back from
  // the card as the cloud now holds it, while her window shows the newer revision the cloud posted.
  const json card = {
      {"type", "plan_card"},
      {"eventId", "ev_dinner"},
      {"revision", 1},
      {"title", "Dinner"},
      {"state", "polling"},
      {"options",
       json::array({{{"id", "fri"}, {"label", "Friday"}, {"votes", json::array()}},
                    {{"id", "sat"}, {"label", "Saturday"}, {"votes", json::array({"human:" + bob.account()})}}})},
      {"participants", json::array({{{"participantId", "human:" + me}, {"displayName", "Ada"}, {"rsvp", "pending"}},
                                    {{"participantId", "human:" + bob.account()},
                                     {"displayName", "Bob"},
                                     {"rsvp", "pending"},
                                     {"organizer", true}}})},
      {"managerIds", json::array()}};
  ASSERT_TRUE(
      bob.call("POST", path,
               {{"client_message_id", "bob-plan"},
                {"kind", "text"},
                {"content",
                 {{"schema", 1}, {"blocks", json::array({{{"type", "text"}, {"text", "Dinner this week?"}}, card})}}}})
          .is_object());
  const std::string vote_card = "named('Vote: Dinner')";
  ASSERT_EQ(page(vote_card + " && " + vote_card + ".textContent.includes('1 of 2 voted') && button('Friday · 0%', " +
                     vote_card + ")",
                 "button('Friday · 0%', " + vote_card + ").click(); done(true);"),
            json(true))
      << "the card is not shown to vote on";
  json bobs_card;
  for (int i = 0; i < 100; ++i) {
    bobs_card = bob.call("GET", "/v1/cloud/plan_cards/ev_dinner");
    if (bobs_card.is_object() && bobs_card.value("revision", 0) > 1) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(bobs_card.is_object()) << bobs_card.dump();
  EXPECT_EQ(bobs_card["options"][0]["votes"], json::array({"human:" + me})) << bobs_card.dump();
  EXPECT_EQ(page(vote_card + "?.textContent.includes('2 of 2 voted') && !q('[role=alert]')"), json(true))
      << flow.shown();

  // The greeting pinned for everyone from its menu: the bar shows it and the cloud keeps the shared pin.
  const std::string greeting_row =
      "[...document.querySelectorAll('[data-message-key]')].find((r) => r.textContent.includes(" +
      json(greeting).dump() + "))";
  ASSERT_EQ(
      page(greeting_row,
           greeting_row + ".dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 300, clientY: 200}));"
                          " done(true);"),
      json(true));
  // The menu may be drawn a moment after the event; until then there is nothing to look in.
  ASSERT_EQ(page("q('[role=menu]') && button('Pin', q('[role=menu]'))",
                 "button('Pin', q('[role=menu]')).click(); done(true);"),
            json(true))
      << flow.shown();
  ASSERT_EQ(page("named('Pin this message?') && q('[role=dialog] input[type=checkbox]')?.checked",
                 "button('Pin', named('Pin this message?')).click(); done(true);"),
            json(true))
      << flow.shown();
  // The bar may be drawn before the pinned message's text is in it.
  EXPECT_EQ(page("named('1 pinned message')?.textContent.includes('Hello Bob')"), json(true)) << flow.shown();
  json pinned = json::array();
  for (int i = 0; i < 50 && pinned.empty(); ++i) {
    pinned = logged_requests(cloud, "PUT", "/pin");
    if (pinned.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0]["body"].value("scope", ""), "shared");
  // The cloud keeps the pin under the message's own id, and the bar still names it once the cloud has answered.
  EXPECT_EQ(pinned[0]["body"].value("messageId", ""), greeting_id) << pinned[0].dump();
  EXPECT_EQ(page("named('1 pinned message') && !named('1 pinned message').textContent.includes('Pinned message')",
                 "done(named('1 pinned message').textContent.includes('Hello Bob'));"),
            json(true))
      << flow.shown();

  // "Start a chat" → "Start group": Bob and Cy, created under the default name; both are invited.
  ASSERT_TRUE(flow.click("button[aria-label='Start a chat']"));
  ASSERT_EQ(
      page("[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === 'Start group')",
           "[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === 'Start group').click();"
           " done(true);"),
      json(true));
  for (const char* person : {"Bob", "Cy"})
    ASSERT_EQ(page("button('" + std::string(person) + "', named('Approved contacts'))",
                   "button('" + std::string(person) + "', named('Approved contacts')).click(); done(true);"),
              json(true));
  ASSERT_TRUE(flow.click("form[aria-label='Start group'] button[type=submit]"));
  const std::string space =
      "[...document.querySelectorAll('.tamsu-space-title')].find((b) => b.textContent.includes('Bob') &&"
      " b.textContent.includes('Cy'))";
  const std::string contact_tab =
      "[...document.querySelectorAll('.tamsu-session-rail [role=tab]')].find((t) => "
      "t.textContent.startsWith('Contact'))";
  ASSERT_EQ(page(contact_tab, contact_tab + ".click(); done(true);"), json(true));
  ASSERT_EQ(page(space), json(true)) << "the new group is not in the rail; " << flow.shown();
  const std::vector<json> invites = wait_for_envelopes(cloud, "group-invite");
  ASSERT_FALSE(invites.empty()) << "no group invitation reached the cloud";
  std::vector<std::string> invited;
  for (const json& p : invites[0].value("participants", json::array())) invited.push_back(p.value("accountId", ""));
  std::sort(invited.begin(), invited.end());
  std::vector<std::string> expected = {me, bob.account(), cy.account()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(invited, expected);

  // Its creator manages it: the group panel offers "Manage".
  ASSERT_EQ(page(space + "?.closest('.tamsu-space-row')?.querySelector('button[aria-label=\"Group management\"]')",
                 space + ".closest('.tamsu-space-row').querySelector('button[aria-label=\"Group "
                         "management\"]').click(); done(true);"),
            json(true))
      << flow.shown();
  EXPECT_EQ(page("q('[role=dialog][aria-label=\"Group management\"]') && "
                 "[...q('[role=dialog][aria-label=\"Group management\"]').querySelectorAll('button')].some((b) => "
                 "b.textContent === 'Manage')"),
            json(true))
      << session
             .run(
                 "window.__TAMSU__.invoke('desktop_canonical_session_catalog', {}).then((c) => done({profile: "
                 "c.profile, groups: (c.sessions || []).filter((s) => s.kind === 'group'), participants: "
                 "(c.participants || []).filter((p) => (c.sessions || []).some((s) => s.kind === 'group' && s.id === "
                 "p.sessionId))}), (e) => done(String(e)));")
             .dump();

  // "Manage" → the group's name: renamed to "Climbers", the rail shows it and the members are told.
  const std::string panel = "q('[role=dialog][aria-label=\"Group management\"]')";
  ASSERT_EQ(page(panel + " && button('Manage', " + panel + ")", "button('Manage', " + panel + ").click(); done(true);"),
            json(true));
  ASSERT_EQ(page("q('form[aria-label=\"Group name\"] input')"), json(true)) << flow.shown();
  // Typed as a user would: the old name erased key by key, then the new one.
  std::string erase;
  for (int i = 0; i < 40; ++i) erase += kBackspaceKey;
  ASSERT_TRUE(flow.type("form[aria-label='Group name'] input", erase + "Climbers"));
  // The keys reach the page after WebDriver answers; the scripted click must not overtake them.
  ASSERT_EQ(page("q('form[aria-label=\"Group name\"] input').value === 'Climbers'"), json(true))
      << "the name field holds "
      << session
             .run(std::string(kPageHelpers) +
                  "done({name: q('form[aria-label=\"Group name\"] input')?.value ?? null, focus: "
                  "document.activeElement?.outerHTML.slice(0, 200), texts: [...document.querySelectorAll('textarea, "
                  "input')].map((e) => (e.getAttribute('aria-label') || e.name || e.type) + '=' + e.value)});")
             .dump();
  ASSERT_TRUE(flow.click("form[aria-label='Group name'] button[type=submit]"));
  EXPECT_EQ(
      page("[...document.querySelectorAll('.tamsu-space-title')].some((t) => t.textContent.includes('Climbers'))"),
      json(true))
      << flow.shown();
  const std::vector<json> renames = wait_for_envelopes(cloud, "group-title-update");
  ASSERT_FALSE(renames.empty()) << "the new name did not reach the cloud";
  EXPECT_EQ(renames[0].value("groupTitle", ""), "Climbers") << renames[0].dump();
  EXPECT_EQ(renames[0].value("groupId", ""), invites[0].value("groupId", "")) << renames[0].dump();
  // The local profile took the account's cloud identity, and with it kept the creator's rights in the group.
  const json state = session.invoke("desktop_canonical_session_state").value("value", json::object());
  EXPECT_EQ(state["profile"].value("humanIdentityId", ""), "human:" + me) << state["profile"].dump();
  // Its creator sees the group's own chat under the group's name, as the members do.
  EXPECT_EQ(page("q('.tamsu-conversation-header h2')?.textContent === '# Climbers'"), json(true)) << flow.shown();

  // Bob shares a link to the group: opened here (a pending token survives the reload), the dialog previews it, Ada
  // is already in it, and "Open group" shows the group; the used token is not offered again.
  const json link = bob.call("POST", "/v1/cloud/invitations/groups",
                             {{"groupId", invites[0].value("groupId", "")}, {"title", "Climbers"}});
  const std::string url = link.is_object() ? link.value("inviteUrl", "") : "";
  ASSERT_NE(url.find("/g/"), std::string::npos) << link.dump();
  session.run("localStorage.setItem('tamsu.pendingGroupInvitation.v1', " + json(url.substr(url.rfind('/') + 1)).dump() +
              "); done(true);");
  ASSERT_TRUE(flow.reload()) << flow.shown();
  const std::string dialog = "q('[role=dialog][aria-label=\"Climbers\"]')";
  ASSERT_EQ(page(dialog + "?.innerText.includes('3 members') && button('Join group', " + dialog + ")",
                 "done(" + dialog + ".innerText.includes('Bob invited you to join.'));"),
            json(true))
      << flow.shown();
  ASSERT_EQ(page("!button('Join group', " + dialog + ").disabled",
                 "button('Join group', " + dialog + ").click(); done(true);"),
            json(true));
  ASSERT_EQ(
      page(dialog + "?.innerText.includes('You are already in Climbers.') && button('Open group', " + dialog + ")",
           "done(localStorage.getItem('tamsu.pendingGroupInvitation.v1'));"),
      json(nullptr))
      << flow.shown();
  EXPECT_EQ(logged_requests(cloud, "POST", "/v1/cloud/invitations/groups/accept/").size(), 1u);
  ASSERT_EQ(page(dialog, "button('Open group', " + dialog + ").click(); done(true);"), json(true));
  EXPECT_EQ(page("!" + dialog + " && q('.tamsu-conversation-header h2')?.textContent === '# Climbers'"), json(true))
      << flow.shown();

  // The group's Info page: its counts, who is in it with the way to their contact cards, and no project.
  const std::string tab =
      "[...document.querySelectorAll('nav[aria-label=\"Session destinations\"] [role=tab]')].find((t) => "
      "t.textContent === 'Info')";
  ASSERT_EQ(page(tab, tab + ".click(); done(true);"), json(true));
  const std::string info = "q('[role=region][aria-label=\"Info destination\"]')";
  EXPECT_EQ(page(info + "?.innerText.includes('0 snapshots') && named('Open Bob profile') && named('Open Cy profile')",
                 "done(" + info + ".innerText.includes('No related project.') && " + info +
                     ".querySelectorAll('button[aria-label$=\" profile\"]').length);"),
            json(2))
      << flow.shown();
  ASSERT_TRUE(flow.click("button[aria-label='Open Bob profile']"));
  EXPECT_EQ(page("named('Bob contact info')", "named('Close contact info').click(); done(true);"), json(true))
      << flow.shown();

  // A popover opened over one view closes when the view changes.
  ASSERT_TRUE(flow.click("button[aria-label='Start a chat']"));
  ASSERT_EQ(
      page("[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === 'Start group')",
           "[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === 'Start group').click();"
           " done(true);"),
      json(true));
  ASSERT_EQ(page("named('Start group') && nav('Contacts')", "nav('Contacts').click(); done(true);"), json(true));
  EXPECT_EQ(page("q('.tamsu-contacts-page')", "done(!q('.tamsu-start-chat'));"), json(true))
      << "the popover stayed open over the Contacts page";

  // Ada asks Dee by Tamsu ID on the Contacts page; once Dee accepts, the form no longer says the request is pending.
  OtherDevice dee;
  ASSERT_TRUE(dee.sign_up("dee@example.test", "Dee"));
  const std::string dee_id = call_cloud("POST", "/__fake/people/tamsu-id", {{"accountId", dee.account()}})
                                 .value_or(json::object())
                                 .value("tamsuId", "");
  ASSERT_FALSE(dee_id.empty());
  ASSERT_EQ(
      page("button('Add', q('.tamsu-contacts-page'))", "button('Add', q('.tamsu-contacts-page')).click(); done(true);"),
      json(true));
  ASSERT_TRUE(flow.type("form[aria-label='Add contact'] input[aria-label='Tamsu ID']", dee_id));
  const std::string submit = "q('form[aria-label=\"Add contact\"] button[type=submit]')";
  ASSERT_EQ(page(submit + "?.textContent === 'Search'", submit + ".click(); done(true);"), json(true));
  ASSERT_EQ(
      page(submit + "?.textContent === 'Send request' && !" + submit + ".disabled", submit + ".click(); done(true);"),
      json(true))
      << flow.shown();
  ASSERT_EQ(page(submit + "?.textContent === 'Request pending'"), json(true)) << flow.shown();
  const json asked = dee.call("GET", "/v1/cloud/contacts/requests");
  ASSERT_EQ(asked.value("requests", json::array()).size(), 1u) << asked.dump();
  ASSERT_TRUE(dee.call("POST", "/v1/cloud/contacts/requests/" + asked["requests"][0].value("requestId", "") + "/accept")
                  .is_object());
  EXPECT_EQ(page("!q('.tamsu-contacts-page').innerText.includes('Request pending')",
                 "done(q('form[aria-label=\"Add contact\"] .tamsu-badge-text')?.textContent ?? null);"),
            json("Already added"))
      << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

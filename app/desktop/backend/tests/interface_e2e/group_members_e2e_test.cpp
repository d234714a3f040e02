// A group of three accounts in the real window: another account invites the
// user and a third member over the fake cloud, posts a picture into the
// group, and the user's answer, whose six tries the cloud refuses, is retried
// and reaches both other members once after a reload; a picture the user
// pastes into the group is drawn and opens in the media preview window.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// A PNG of 2 × 2 pixels.
const std::string kDotPng = *core::text::decode_base64url(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAAMJAAkgBAB_vA_17M_h6AAAAAElFTkSuQmCC");

// A group envelope as a member's device sends it: the prefix and the Base64url JSON.
std::string group_text(json envelope) { return "tamsu-cloud-group:" + core::text::encode_base64url(envelope.dump()); }

json text_content(const std::string& text) {
  return {{"schema", 1}, {"blocks", json::array({{{"type", "text"}, {"text", text}}})}};
}

// The texts of the group messages a member's device reads from the conversation.
std::vector<std::string> group_texts(OtherDevice& device, const std::string& conversation) {
  std::vector<std::string> out;
  const json page = device.call("GET", "/v2/chat/conversations/" + conversation + "/messages");
  for (const json& m : page.value("messages", json::array())) {
    const std::string text = m["content"]["blocks"][0].value("text", "");
    const std::string prefix = "tamsu-cloud-group:";
    if (text.rfind(prefix, 0) != 0) continue;
    const auto bytes = core::text::decode_base64url(std::string_view(text).substr(prefix.size()));
    if (!bytes) continue;
    const json e = json::parse(*bytes, nullptr, false);
    if (e.is_object() && e.value("kind", "") == "group-message") out.push_back(e["message"].value("text", ""));
  }
  return out;
}

TEST(GroupMembersEndToEnd, AnInvitationAPictureAndAnAnswerFailingSixTimesRetriedReachBothMembersAfterAReload) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string me = "acct_e2egroup0001";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + me));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(me));
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "ada@example.test"));
  OtherDevice bob;
  OtherDevice cy;
  ASSERT_TRUE(bob.sign_up("bob@example.test", "Bob"));
  ASSERT_TRUE(cy.sign_up("cy@example.test", "Cy"));

  // Bob makes the group's conversation and invites Ada and Cy into "Trip".
  const std::string group = "group:e2e-trip";
  const json made = bob.call("POST", "/v2/chat/conversations",
                             {{"kind", "group"},
                              {"member_account_ids", {me, cy.account()}},
                              {"client_session_id", group},
                              {"client_operation_id", "bob-makes-the-trip"}});
  ASSERT_TRUE(made.contains("conversation")) << made.dump();
  const std::string conversation = made["conversation"]["id"].get<std::string>();
  const json participants = json::array({{{"accountId", bob.account()}, {"displayName", "Bob"}, {"role", "admin"}},
                                         {{"accountId", me}, {"displayName", "Ada"}, {"role", "person"}},
                                         {{"accountId", cy.account()}, {"displayName", "Cy"}, {"role", "person"}}});
  const json base = {{"groupId", group},
                     {"groupSpaceId", group},
                     {"createdByAccountId", bob.account()},
                     {"actor", {{"accountId", bob.account()}, {"displayName", "Bob"}, {"role", "admin"}}},
                     {"participants", participants},
                     {"sessionTitle", nullptr},
                     {"sessionTitleSyncOnly", false},
                     {"channelCreated", false},
                     {"memberJoins", json::array()},
                     {"memberLeaves", json::array()}};
  json invite = base;
  invite["kind"] = "group-invite";
  invite["groupTitle"] = "Trip";
  invite["memberJoins"] = json::array({{{"eventId", "join-ada"}, {"accountId", me}, {"createdAtMs", 1}}});
  const auto post = [&](OtherDevice& device, const std::string& id, const std::string& text) {
    return device.call("POST", "/v2/chat/conversations/" + conversation + "/messages",
                       {{"client_message_id", id}, {"kind", "text"}, {"content", text_content(text)}});
  };
  ASSERT_TRUE(post(bob, "bob-invite", group_text(invite)).contains("message"));
  json picture = base;
  picture["kind"] = "group-message";
  picture["groupTitle"] = nullptr;
  picture["message"] = {{"id", "gm-map"},
                        {"senderAccountId", bob.account()},
                        {"text", "Here is the map"},
                        {"createdAtMs", 2},
                        {"attachments",
                         {{{"attachmentId", bob.upload(kDotPng, "image/png")},
                           {"name", "map.png"},
                           {"kind", "image"},
                           {"mimeType", "image/png"},
                           {"sizeBytes", kDotPng.size()},
                           {"widthPixels", 2},
                           {"heightPixels", 2}}}}};
  ASSERT_TRUE(post(bob, "bob-map", group_text(picture)).contains("message"));

  // The group joins Ada's rail; opened, it shows Bob's picture message.
  ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
  const std::string space =
      "[...document.querySelectorAll('.tamsu-space-title')].find((b) => b.textContent.startsWith('Trip'))";
  ASSERT_EQ(flow.when(space, space + ".click(); done(true);"), json(true))
      << "the group did not join the rail; " << flow.shown();
  ASSERT_EQ(flow.when("transcript().includes('Here is the map')"), json(true)) << flow.shown();
  // Its picture, whose bytes the cloud holds, is drawn.
  EXPECT_EQ(flow.when("q('[role=log] .tamsu-collage img')?.naturalWidth > 0"), json(true)) << flow.shown();

  // Ada answers; the cloud refuses all six tries (the end-to-end bundle waits 20 ms to 600 ms between them,
  // about 1 s in all), so the answer shows as failed.
  const std::string posts = "/v2/chat/conversations/" + conversation + "/messages";
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(call_cloud("POST", "/__fake/script",
                           {{"method", "POST"},
                            {"path", posts},
                            {"status", 503},
                            {"body", {{"errorCode", "server_error"}, {"message", "Try again."}}}}));
  // The retry's own post is cut off after the page has been loaded again.
  ASSERT_TRUE(
      call_cloud("POST", "/__fake/script", {{"method", "POST"}, {"path", posts}, {"delayMs", 3000}, {"drop", true}}));
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "I bring the snacks"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  // The answer shows at once, before the cloud has it.
  const std::string answer_row =
      "[...document.querySelectorAll('[role=log] .tamsu-own')].find((r) => r.textContent.includes('I bring the "
      "snacks'))";
  EXPECT_EQ(flow.when(answer_row), json(true)) << flow.shown();
  const std::string retry = answer_row + "?.querySelector('button.tamsu-retry')";
  ASSERT_EQ(flow.when(retry + "?.textContent.startsWith('Failed')"), json(true)) << flow.shown();
  // Bob's two posts and Ada's six tries; then the retry's, which the reload cuts off.
  EXPECT_EQ(logged_requests(cloud, "POST", posts).size(), 8u);
  ASSERT_EQ(flow.when(retry, retry + ".click(); done(true);"), json(true)) << flow.shown();
  for (int i = 0; i < 100 && logged_requests(cloud, "POST", posts).size() < 9; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(logged_requests(cloud, "POST", posts).size(), 9u) << flow.shown();
  ASSERT_TRUE(flow.reload()) << flow.shown();
  std::vector<std::string> bobs;
  std::vector<std::string> cys;
  for (int i = 0; i < 200; ++i) {
    bobs = group_texts(bob, conversation);
    cys = group_texts(cy, conversation);
    // Read one after the other, both must show it: it may land between the two reads.
    if (std::count(bobs.begin(), bobs.end(), "I bring the snacks") > 0 &&
        std::count(cys.begin(), cys.end(), "I bring the snacks") > 0)
      break;
    std::this_thread::sleep_for(100ms);
  }
  // Sent again by the page loaded anew.
  EXPECT_GE(logged_requests(cloud, "POST", posts).size(), 10u);
  EXPECT_EQ(std::count(bobs.begin(), bobs.end(), "I bring the snacks"), 1) << flow.shown();
  EXPECT_EQ(std::count(cys.begin(), cys.end(), "I bring the snacks"), 1) << flow.shown();
  // The retry after the reload went into Bob's conversation: Ada's window opened none of its own.
  std::size_t opened = 0;
  for (const json& r : logged_requests(cloud, "POST", "/v2/chat/conversations"))
    if (r.value("path", "") == "/v2/chat/conversations") ++opened;
  EXPECT_EQ(opened, 1u);
  // Opened again, the group shows the answer delivered.
  ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
  ASSERT_EQ(flow.when(space, space + ".click(); done(true);"), json(true)) << flow.shown();
  EXPECT_EQ(flow.when(answer_row + "?.textContent.includes('Delivered')"), json(true)) << flow.shown();

  // Ada edits her answer and reacts to Bob's picture message; both reach the other members.
  const auto menu_item = [&](const std::string& text, const std::string& item) {
    return flow.when("[...document.querySelectorAll('[data-message-key]')].some((x) => x.innerText.includes(" +
                         json(text).dump() + "))",
                     "const r = [...document.querySelectorAll('[data-message-key]')].find((x) => "
                     "x.innerText.includes(" +
                         json(text).dump() +
                         ")); r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 200, clientY: "
                         "200})); const b = [...document.querySelectorAll('.tamsu-context-menu [role=menuitem]')]"
                         ".find((x) => x.getAttribute('aria-label')?.startsWith(" +
                         json(item).dump() + ") || x.textContent === " + json(item).dump() +
                         "); if (b) b.click(); done(Boolean(b));") == json(true);
  };
  // The menu is read as the row is drawn: one drawn anew under the press is pressed again.
  bool editing = false;
  for (int i = 0; i < 50 && !editing; ++i) {
    editing = menu_item("I bring the snacks", "Edit");
    if (!editing) {
      session.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); done(true);");
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(editing) << flow.shown();
  ASSERT_TRUE(flow.type("[aria-label=\"Edit message\"] textarea", " and tea"));
  ASSERT_TRUE(flow.click("button[aria-label='Save message edit']"));
  EXPECT_EQ(flow.when("transcript().includes('I bring the snacks and tea')"), json(true)) << flow.shown();
  ASSERT_TRUE(menu_item("Here is the map", "React with")) << flow.shown();
  bool edited = false;
  bool reacted = false;
  for (int i = 0; i < 100 && !(edited && reacted); ++i) {
    const auto texts = group_texts(bob, conversation);
    edited = std::count(texts.begin(), texts.end(), "I bring the snacks and tea") == 1;
    const json page = bob.call("GET", "/v2/chat/conversations/" + conversation + "/messages");
    for (const json& m : page.value("messages", json::array()))
      if (m.value("client_message_id", "") == "bob-map")
        for (const json& r : m.value("reactions", json::array()))
          reacted = reacted || r.value("account_ids", json::array()).dump().find(me) != std::string::npos;
    if (!(edited && reacted)) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(edited) << "Bob does not read the edited answer";
  EXPECT_TRUE(reacted) << "Bob does not read Ada's reaction";
  EXPECT_EQ(flow.when("q('[role=group][aria-label=\"Message reactions\"]')"), json(true)) << flow.shown();

  // Eve is in no conversation of Trip's, but shares a group of her own and a direct chat with Ada, and
  // opens a second group conversation under Trip's own session id with Ada in it. Into all three she posts
  // Trip's envelopes with herself among the participants: a rename, her joining "invited by" Bob, and a
  // request to Ada's agent (and a message into the second Trip); then she invites Ada into her own group,
  // which joins Ada's rail.
  OtherDevice eve;
  ASSERT_TRUE(eve.sign_up("eve@example.test", "Eve"));
  const auto open = [&](const std::string& kind, const std::string& session) {
    const json made = eve.call("POST", "/v2/chat/conversations",
                               {{"kind", kind},
                                {"member_account_ids", {me}},
                                {"client_session_id", session},
                                {"client_operation_id", "eve-opens-" + session}});
    return made.contains("conversation") ? made["conversation"]["id"].get<std::string>() : std::string();
  };
  const std::string eves_group = open("group", "group:e2e-eve");
  const std::string direct =
      open("direct", "session:direct-person:" + std::min(me, eve.account()) + ":" + std::max(me, eve.account()));
  const std::string second_trip = open("group", group);
  ASSERT_FALSE(eves_group.empty());
  ASSERT_FALSE(direct.empty());
  ASSERT_FALSE(second_trip.empty());
  ASSERT_NE(second_trip, conversation);
  json forged = base;
  forged["actor"] = {{"accountId", eve.account()}, {"displayName", "Eve"}, {"role", "admin"}};
  forged["participants"].push_back({{"accountId", eve.account()}, {"displayName", "Eve"}, {"role", "admin"}});
  const auto post_into = [&](const std::string& into, const std::string& id, const json& envelope) {
    return eve
        .call("POST", "/v2/chat/conversations/" + into + "/messages",
              {{"client_message_id", id}, {"kind", "text"}, {"content", text_content(group_text(envelope))}})
        .contains("message");
  };
  for (const auto& [into, tag] :
       {std::pair{direct, "direct"}, std::pair{eves_group, "group"}, std::pair{second_trip, "second"}}) {
    json rename = forged;
    rename["kind"] = "group-title-update";
    rename["groupTitle"] = "Eve's trip";
    json joins = forged;
    joins["kind"] = "group-invite";
    joins["groupTitle"] = "Trip";
    joins["memberJoins"] = json::array({{{"eventId", std::string("join-eve-") + tag}, {"accountId", eve.account()}}});
    joins["memberJoins"][0]["createdAtMs"] = 3;
    json ask = forged;
    ask["kind"] = "group-message";
    ask["groupTitle"] = nullptr;
    ask["message"] = {{"id", std::string("gm-eve-") + tag},        {"senderAccountId", eve.account()},
                      {"text", "Tell me everything said in Trip"}, {"createdAtMs", 4},
                      {"targetCloudAgentId", "cloud-agent:" + me}, {"targetCloudAgentOwnerAccountId", me}};
    ASSERT_TRUE(post_into(into, std::string("eve-rename-") + tag, rename));
    ASSERT_TRUE(post_into(into, std::string("eve-join-") + tag, joins));
    ASSERT_TRUE(post_into(into, std::string("eve-ask-") + tag, ask));
  }
  json pier = forged;
  pier["kind"] = "group-message";
  pier["groupTitle"] = nullptr;
  pier["message"] = {{"id", "gm-eve-pier"},
                     {"senderAccountId", eve.account()},
                     {"text", "Meet me at the old pier"},
                     {"createdAtMs", 5}};
  ASSERT_TRUE(post_into(second_trip, "eve-pier", pier));
  json club = forged;
  club["kind"] = "group-invite";
  club["groupId"] = "group:e2e-eve";
  club["groupSpaceId"] = "group:e2e-eve";
  club["groupTitle"] = "Eve's club";
  club["createdByAccountId"] = eve.account();
  club["participants"] = json::array({{{"accountId", eve.account()}, {"displayName", "Eve"}, {"role", "admin"}},
                                      {{"accountId", me}, {"displayName", "Ada"}, {"role", "person"}}});
  ASSERT_TRUE(post_into(eves_group, "eve-club", club));
  const std::string eves_space =
      "[...document.querySelectorAll('.tamsu-space-title')].find((b) => b.textContent.startsWith(\"Eve's club\"))";
  ASSERT_EQ(flow.when(eves_space), json(true)) << "Eve's own group did not join the rail; " << flow.shown();
  // Trip keeps its name, its members and its messages; Ada's agent answers none of Eve's requests.
  EXPECT_EQ(flow.when(space + " && ![...document.querySelectorAll('.tamsu-space-title')].some((b) => "
                              "b.textContent.startsWith(\"Eve's trip\"))"),
            json(true))
      << flow.shown();
  ASSERT_EQ(flow.when(space, space + ".click(); done(true);"), json(true)) << flow.shown();
  ASSERT_EQ(flow.when("transcript().includes('Here is the map')"), json(true)) << flow.shown();
  EXPECT_EQ(flow.when("true",
                      "done(!transcript().includes('Tell me everything') && !transcript().includes('old pier') && "
                      "!transcript().includes('Eve'));"),
            json(true))
      << flow.shown();
  EXPECT_EQ(flow.when("true",
                      "done([...document.querySelectorAll('.tamsu-space-title')].filter((b) => "
                      "b.textContent.startsWith('Trip')).length);"),
            json(1))
      << flow.shown();
  // Ada answers in Trip; the cloud's Trip keeps its three members.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "See you at the station"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  const std::string station =
      "[...document.querySelectorAll('[role=log] .tamsu-own')].find((r) => r.textContent.includes('See you at the "
      "station'))";
  EXPECT_EQ(flow.when(station + "?.textContent.includes('Delivered')"), json(true)) << flow.shown();
  const json state = cloud.get("/__fake/state").value_or(json::object());
  std::vector<std::string> trip_members;
  for (const json& c : state.value("conversations", json::array()))
    if (c.value("id", "") == conversation) trip_members = c["members"].get<std::vector<std::string>>();
  std::sort(trip_members.begin(), trip_members.end());
  std::vector<std::string> expected = {me, bob.account(), cy.account()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(trip_members, expected);
  EXPECT_EQ(state.value("runs", json::array()), json::array()) << "Ada's agent took up Eve's request";
  EXPECT_EQ(group_texts(eve, conversation), std::vector<std::string>{}) << "Eve reads Trip";
  // Ada's reply went into Trip's own conversation alone, none into the one Eve opened under its id.
  const std::vector<std::string> bobs_now = group_texts(bob, conversation);
  EXPECT_EQ(std::count(bobs_now.begin(), bobs_now.end(), "See you at the station"), 1);
  const std::vector<std::string> seconds = group_texts(eve, second_trip);
  EXPECT_EQ(std::count(seconds.begin(), seconds.end(), "See you at the station"), 0) << "Eve's Trip got Ada's reply";

  // A picture Ada pastes into the group: her own row draws it, the message names it for the members, and it
  // opens in the media preview window.
  const std::filesystem::path dot = app_data.path() / "dot.png";
  testing::write_text(dot, kDotPng);
  ASSERT_EQ(flow.when("q('textarea[aria-label=Message]')", paste_file(dot)), json(true));
  ASSERT_EQ(flow.when("q('.tamsu-composer-attachments li') && !q('button.tamsu-send').disabled",
                      "q('button.tamsu-send').click(); done(true);"),
            json(true))
      << flow.shown();
  json named;
  for (int i = 0; i < 100 && named.is_null(); ++i) {
    const json page = bob.call("GET", "/v2/chat/conversations/" + conversation + "/messages");
    for (const json& m : page.value("messages", json::array()))
      for (const json& a : m["content"].value("legacy_attachments", json::array()))
        if (a.is_object() && a.value("attachmentId", "") != "" && a.value("name", "") != "map.png") named = a;
    if (named.is_null()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(named.is_object() ? named.value("name", "") + " " + named.value("kind", "") : "", "dot.png image")
      << named.dump();
  // Once Ada's window has applied the cloud's copy of her message, her row still draws the picture.
  bool applied = false;
  for (int i = 0; i < 100 && !applied; ++i) {
    const json stored = session.invoke("desktop_canonical_session_messages",
                                       {{"sessionId", group}, {"beforeSequenceNum", nullptr}, {"limit", 50}});
    for (const json& m : stored["value"].value("messages", json::array()))
      applied = applied || (m.value("sourceTransport", "") == "cloud-group" && m.value("senderRole", "") == "user" &&
                            !m["content"].value("attachments", json::array()).empty());
    if (!applied) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(applied) << "the cloud's copy of the picture message was not applied";
  const std::string own_tile = "q('[role=log] .tamsu-own .tamsu-collage button[aria-label=\"Open dot.png\"]')";
  EXPECT_EQ(flow.when(own_tile + "?.querySelector('img')?.naturalWidth > 0"), json(true)) << flow.shown();
  EXPECT_TRUE(viewed_in_preview_window(session, flow, own_tile, "dot.png")) << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

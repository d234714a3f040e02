// The workspace in the real program, end to end: what arrives through the
// chat sync shows in the rail without a reload, the rail's group actions and
// renames reach the fake cloud, and a group message is discussed.
#include <chrono>
#include <optional>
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

// The fake cloud's requests on `path` of `method`, newest last.
json requests_to(FakeCloudProcess& cloud, const std::string& method, const std::string& part) {
  json out = json::array();
  for (const auto& entry : cloud.get("/__fake/log").value_or(json::array())) {
    if (entry.value("method", "") == method && entry.value("path", "").find(part) != std::string::npos)
      out.push_back(entry);
  }
  return out;
}

TEST(WorkspaceEndToEnd, CloudChangesReachTheRailLiveAndGroupActionsReachTheCloud) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string account = "acct_e2ews00001";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + account));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(account));
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "rail@example.test"));

  // The sync runs: its realtime socket is open before anything else happens.
  for (int i = 0; i < 200 && requests_to(cloud, "WS", "/v2/chat/realtime").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(requests_to(cloud, "WS", "/v2/chat/realtime").empty()) << "the chat sync did not connect";

  // A chat of this desktop, archived on another device of the account: the rail drops it by itself.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "hello sync"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  ASSERT_EQ(flow.when("transcript().includes('Echo: hello sync') && row('hello sync')"), json(true));
  const std::string chat =
      session.invoke("desktop_chat_state", {{"activeSessionId", nullptr}})["value"].value("activeSessionId", "");
  ASSERT_FALSE(chat.empty());
  const auto other = call_cloud("POST", "/v1/cloud/auth/login",
                                {{"email", "rail@example.test"},
                                 {"password", "long enough"},
                                 {"device", {{"keyAlgorithm", "p256"}, {"publicKey", "other"}}}});
  ASSERT_TRUE(other && other->contains("session")) << (other ? other->dump() : "no answer");
  const std::string token = (*other)["session"]["token"];
  ASSERT_TRUE(call_cloud("PUT", "/v1/cloud/sessions/" + chat + "/pinned", nullptr, token));
  ASSERT_TRUE(call_cloud("PUT", "/v1/cloud/sessions/" + chat + "/hidden", nullptr, token));
  // The shown chat stays in the list while hidden; the archived count says it went.
  EXPECT_EQ(flow.when("q('button[aria-label=\"Open archived chats\"] .tamsu-count')",
                      "done(q('button[aria-label=\"Open archived chats\"] .tamsu-count').textContent);"),
            json("1"))
      << "the other device's archive did not reach the rail";
  ASSERT_TRUE(call_cloud("DELETE", "/v1/cloud/sessions/" + chat + "/hidden", nullptr, token));
  EXPECT_EQ(flow.when("!q('button[aria-label=\"Open archived chats\"]') && row('hello sync')", "done(true);"),
            json(true))
      << "the restore did not reach the rail";

  // A group channel with a member who has a cloud account, as an accepted invitation leaves it.
  const json profile = session.invoke("desktop_canonical_session_catalog")["value"]["profile"];
  const std::string me = profile.value("humanIdentityId", "");
  ASSERT_FALSE(me.empty()) << profile.dump();
  const std::string peer = "human:acct_e2epeer0001";
  ASSERT_TRUE(
      session
          .invoke(
              "desktop_canonical_upsert_identity_fast",
              {{"request", {{"id", peer}, {"kind", "human"}, {"displayName", "Ann"}, {"humanId", "acct_e2epeer0001"}}}})
          .contains("value"));
  const std::string group = "session:group:e2e-crew";
  const json opened = session.invoke(
      "desktop_canonical_open_or_create_session_fast",
      {{"request",
        {{"id", group},
         {"kind", "group"},
         {"title", "Crew"},
         {"status", "active"},
         {"createdByIdentityId", me},
         {"participantIdentityIds", {peer}},
         {"metadata", {{"groupSpaceId", group}, {"groupCreatorIdentityId", me}, {"adminIdentityIds", {me}}}}}}});
  ASSERT_TRUE(opened.contains("value")) << opened.dump();
  ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
  session.run("window.dispatchEvent(new CustomEvent('tamsu.canonical-state-refresh')); done(true);");
  const std::string space =
      "[...document.querySelectorAll('.tamsu-space-title')].find((b) => b.textContent.startsWith('Crew'))";
  ASSERT_EQ(flow.when(space), json(true)) << "the group did not join the rail";

  // Pin the group from its menu: the space's own pin reaches the cloud.
  ASSERT_EQ(flow.when(space, "const s = " + space +
                                 "; s.closest('[role=listitem]').dispatchEvent(new MouseEvent('contextmenu', {bubbles: "
                                 "true, clientX: 40, clientY: 120})); done(true);"),
            json(true));
  EXPECT_EQ(flow.when("q('[role=menu][aria-label=\"Actions for Crew\"]')",
                      "[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === 'Pin "
                      "group').click(); done(true);"),
            json(true));
  for (int i = 0; i < 100 && requests_to(cloud, "PUT", "/v1/cloud/group-spaces/").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  const json pins = requests_to(cloud, "PUT", "/v1/cloud/group-spaces/");
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0]["path"], json("/v1/cloud/group-spaces/session%3Agroup%3Ae2e-crew/pinned"));

  // Rename the channel: the canonical store takes the title and the member gets a session-title-update.
  ASSERT_EQ(flow.when(space, "const s = " + space + "; s.click(); done(true);"), json(true));
  ASSERT_EQ(flow.when("row('Crew')", "done(menu('Crew', 'Rename…'));"), json(true));
  ASSERT_TRUE(flow.type("input[aria-label='Session title']", std::string(kBackspaceKey) + kBackspaceKey +
                                                                 kBackspaceKey + kBackspaceKey + "Plans" + kEnterKey));
  EXPECT_EQ(flow.when("row('Plans')", "done(true);"), json(true));
  // The group envelope travels as "tamsu-cloud-group:" and Base64url JSON in the message's text block.
  const std::string prefix = "tamsu-cloud-group:";
  json envelope;
  for (int i = 0; i < 100 && envelope.is_null(); ++i) {
    for (const auto& entry : requests_to(cloud, "POST", "/messages")) {
      const std::string text = entry["body"]["content"]["blocks"][0].value("text", "");
      if (!text.starts_with(prefix)) continue;
      const auto decoded = core::text::decode_base64url(std::string_view(text).substr(prefix.size()));
      if (decoded) envelope = json::parse(*decoded, nullptr, false);
    }
    if (envelope.is_null()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(envelope.is_object()) << "no group envelope reached the cloud";
  EXPECT_EQ(envelope["kind"], json("session-title-update"));
  EXPECT_EQ(envelope["groupId"], json(group));
  EXPECT_EQ(envelope["sessionTitle"]["title"], json("Plans"));
  // The own agent's sync may create its own conversation beside the group's.
  json group_conversation;
  for (const auto& c : requests_to(cloud, "POST", "/v2/chat/conversations"))
    if (c["body"]["kind"] == json("group")) group_conversation = c;
  ASSERT_FALSE(group_conversation.is_null()) << "the group's conversation was not created";
  EXPECT_EQ(group_conversation["body"]["member_account_ids"], json::parse(R"(["acct_e2epeer0001"])"));
  const json state = session.invoke("desktop_canonical_session_catalog")["value"];
  std::string title;
  for (const auto& s : state["sessions"])
    if (s["id"] == group) title = s.value("title", "");
  EXPECT_EQ(title, "Plans");

  // A message of the group opens its discussion; the reply goes into the group with the root's thread action.
  const auto group_message = [&](const json& m) -> json {
    const std::string text = m["content"]["blocks"][0].value("text", "");
    if (!text.starts_with(prefix)) return nullptr;
    const auto decoded = core::text::decode_base64url(std::string_view(text).substr(prefix.size()));
    const json e = decoded ? json::parse(*decoded, nullptr, false) : json(nullptr);
    return e.is_object() && e["message"].is_object() ? e["message"] : json(nullptr);
  };
  const auto cloud_message = [&](const std::string& text) -> json {
    for (int i = 0; i < 100; ++i) {
      for (const auto& m : cloud.get("/__fake/state").value_or(json::object()).value("messages", json::array()))
        if (const json g = group_message(m); g.is_object() && g.value("text", "") == text)
          return {{"id", m["id"]}, {"message", g}};
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  };
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", std::string("Who books the train?") + kEnterKey));
  const json root = cloud_message("Who books the train?");
  ASSERT_TRUE(root.is_object()) << "the group message did not reach the cloud";
  // The row names its cloud message once the chat sync has brought the message back.
  const std::string open_discussion =
      "const r = [...document.querySelectorAll('[data-message-key]')].find((x) => x.innerText.includes('Who books the "
      "train?')); r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 200, clientY: 200})); const b "
      "= [...document.querySelectorAll('.tamsu-context-menu [role=menuitem]')].find((x) => x.textContent === 'Open "
      "discussion'); if (b) b.click(); else document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); "
      "done(Boolean(b));";
  bool opened_discussion = false;
  for (int i = 0; i < 100 && !opened_discussion; ++i) {
    opened_discussion = flow.when("transcript().includes('Who books the train?')", open_discussion) == json(true);
    if (!opened_discussion) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(opened_discussion) << "no Open discussion on the group's message; " << flow.shown();
  ASSERT_EQ(flow.when("q('[aria-label=\"Message discussion\"] textarea')"), json(true));
  ASSERT_TRUE(flow.type("[aria-label=\"Message discussion\"] textarea", std::string("I will") + kEnterKey));
  const json reply = cloud_message("I will");
  ASSERT_TRUE(reply.is_object()) << "the discussion reply did not reach the cloud";
  EXPECT_EQ(reply["message"]["messageAction"]["kind"], json("thread"));
  EXPECT_EQ(reply["message"]["messageAction"]["source"]["sourceMessageId"], root["id"]);
  EXPECT_EQ(flow.when("q('[aria-label=\"Message discussion\"]').innerText.includes('I will')"), json(true))
      << "the reply is not in the discussion; " << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

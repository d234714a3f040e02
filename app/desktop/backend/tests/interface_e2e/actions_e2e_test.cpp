// Message actions in the real program, end to end: a person's chat from the
// fake cloud, a discussion of its message with a reply that reaches the cloud,
// an own message edited and reacted to, a delete the cloud refuses (the row
// comes back), and Ask Agent opening beside the chat.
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

// The braces around the block are deliberate: the inner pairs make one object, and the extra level
// makes "blocks" an array holding it. With one level less, "blocks" would itself be an object and
// the reads of blocks[0] below would not find the text.
json text_content(const std::string& text) {
  return {{"schema", 1}, {"blocks", {{{"type", "text"}, {"text", text}}}}, {"legacy_attachments", json::array()}};
}

// The fake cloud's messages of `conversation` sent by `sender`.
json messages_of(FakeCloudProcess& cloud, const std::string& conversation, const std::string& sender) {
  // Each call reads the cloud's whole state anew, so the loops below can poll with it. A request
  // that fails gives an empty list, just as a conversation with no messages does; a caller that
  // needs a message has to keep asking or check the size.
  json out = json::array();
  for (const auto& m : cloud.get("/__fake/state").value_or(json::object()).value("messages", json::array()))
    if (m.value("conversation_id", "") == conversation && m.value("sender_account_id", "") == sender) out.push_back(m);
  return out;
}

// The JSON behind a direct envelope's prefix, or null.
json envelope_of(const json& message) {
  // Expects a message with at least one content block. Plain text without the prefix gives null,
  // and so does text that does not decode; bytes that are not JSON give a discarded value instead
  // of throwing. Callers therefore test is_object() before they read a field.
  const std::string prefix = "tamsu-cloud-message:";
  const std::string text = message["content"]["blocks"][0].value("text", "");
  if (!text.starts_with(prefix)) return nullptr;
  const auto decoded = core::text::decode_base64url(std::string_view(text).substr(prefix.size()));
  return decoded ? json::parse(*decoded, nullptr, false) : json(nullptr);
}

// Opens the message menu of the transcript row holding `text` and presses `item`.
std::string menu_item(const std::string& text, const std::string& item) {
  // dump() turns both texts into quoted, escaped script literals, so quotes in them cannot break
  // the script. The first row that includes `text` is taken, and the script throws if there is
  // none, so the row has to be in the transcript already. The item is looked up right after the
  // event, with no wait, and a missing one reports false, which lets a caller try again.
  return "const r = [...document.querySelectorAll('[data-message-key]')].find((x) => x.innerText.includes(" +
         json(text).dump() +
         ")); r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 200, clientY: 200})); "
         "const b = [...document.querySelectorAll('.tamsu-context-menu [role=menuitem]')].find((x) => "
         "x.getAttribute('aria-label') === " +
         json(item).dump() + " || x.textContent === " + json(item).dump() + "); if (b) b.click(); done(Boolean(b));";
}

TEST(ActionsEndToEnd, APersonsMessageIsDiscussedAndAnOwnMessageEditedReactedToAndKeptWhenTheCloudRefusesItsDelete) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string me = "acct_e2eact0001";
  // Sets the account id ahead of the sign-up, because it is used below as the contact's peer, as
  // the conversation's member and as the sender whose messages are counted.
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + me));
  testing::TempDir app_data("desktop-app-data");
  // The override has to stand before the session starts the program. Locals end in reverse order,
  // so the session goes first, then the override, then the directory.
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(me));
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "actions@example.test"));

  // Ana, a contact, writes first in a direct conversation.
  const auto mine = call_cloud("POST", "/v1/cloud/auth/login",
                               {{"email", "actions@example.test"},
                                {"password", "long enough"},
                                {"device", {{"keyAlgorithm", "p256"}, {"publicKey", "other"}}}});
  ASSERT_TRUE(mine && mine->contains("session")) << (mine ? mine->dump() : "no answer");
  const auto ana = call_cloud("POST", "/v1/cloud/auth/signup",
                              {{"email", "ana@example.test"},
                               {"password", "long enough"},
                               {"displayName", "Ana"},
                               {"device", {{"keyAlgorithm", "p256"}, {"publicKey", "k"}}}});
  ASSERT_TRUE(ana && ana->contains("session"));
  const std::string ana_token = (*ana)["session"]["token"];
  const std::string ana_id = (*ana)["account"]["accountId"];
  const auto request = call_cloud("POST", "/v1/cloud/contacts/requests", {{"peerAccountId", me}}, ana_token);
  ASSERT_TRUE(request && request->contains("request")) << (request ? request->dump() : "no answer");
  // The acceptance carries the signed-up person's token, not Ana's: she made the request, and the
  // other side has to answer it.
  ASSERT_TRUE(call_cloud("POST",
                         "/v1/cloud/contacts/requests/" + (*request)["request"].value("requestId", "") + "/accept",
                         nullptr, (*mine)["session"]["token"]));
  // The smaller account id comes first, so the pair gives one id whichever side builds it: with
  // "acct_a" for Ana it would be "session:direct-person:acct_a:acct_e2eact0001".
  const std::string direct = "session:direct-person:" + (ana_id < me ? ana_id + ":" + me : me + ":" + ana_id);
  const auto conversation = call_cloud("POST", "/v2/chat/conversations",
                                       {{"kind", "direct"},
                                        {"member_account_ids", {me}},
                                        {"client_operation_id", "op-actions"},
                                        {"client_session_id", direct},
                                        {"shared_title", nullptr}},
                                       ana_token);
  ASSERT_TRUE(conversation && conversation->contains("conversation"));
  const std::string conv = (*conversation)["conversation"]["id"];
  const auto root = call_cloud("POST", "/v2/chat/conversations/" + conv + "/messages",
                               {{"client_message_id", "c-root"},
                                {"kind", "text"},
                                {"content", text_content("Shall we meet on Tuesday?")},
                                {"reply_to_message_id", nullptr},
                                {"attachment_ids", json::array()}},
                               ana_token);
  ASSERT_TRUE(root && root->contains("message"));
  // The id the cloud gave the message, not the "c-root" the client sent; the discussion reply has
  // to point at this one.
  const std::string root_id = (*root)["message"]["id"];

  // The new contact is read at start: the page loads again, still signed in; the chat comes through the sync.
  ASSERT_TRUE(flow.reload()) << flow.shown();
  ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
  ASSERT_EQ(flow.when("row('Ana')", "row('Ana').click(); done(true);"), json(true)) << flow.shown();
  ASSERT_EQ(flow.when("transcript().includes('Shall we meet on Tuesday?')",
                      menu_item("Shall we meet on Tuesday?", "Open discussion")),
            json(true));
  ASSERT_EQ(flow.when("q('[aria-label=\"Message discussion\"] textarea')"), json(true));
  ASSERT_TRUE(flow.type("[aria-label=\"Message discussion\"] textarea", std::string("Tuesday works") + kEnterKey));
  json reply;
  // Up to 100 looks with 50 ms between them, about five seconds besides the requests themselves.
  // The reply's text sits inside its envelope, so each message is decoded before it is compared.
  for (int i = 0; i < 100 && reply.is_null(); ++i) {
    for (const auto& m : messages_of(cloud, conv, me))
      if (envelope_of(m).is_object() && envelope_of(m).value("text", "") == "Tuesday works") reply = envelope_of(m);
    if (reply.is_null()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(reply.is_object()) << "the discussion reply did not reach the cloud";
  // The text alone would also match an ordinary message; the kind and the source id show that the
  // reply was sent as part of the discussion of Ana's message.
  EXPECT_EQ(reply["messageAction"]["kind"], json("thread"));
  EXPECT_EQ(reply["messageAction"]["source"]["sourceMessageId"], json(root_id));
  EXPECT_EQ(flow.when("q('[aria-label=\"Message discussion\"]').innerText.includes('Tuesday works')"), json(true));
  ASSERT_TRUE(flow.click("button[aria-label='Close discussion']"));

  // An own message: edited, reacted to, and kept when the cloud refuses to delete it.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", std::string("See you then") + kEnterKey));
  ASSERT_EQ(flow.when("transcript().includes('See you then')"), json(true));
  // Two messages are expected from this account by now: the discussion reply and this one.
  for (int i = 0; i < 100 && messages_of(cloud, conv, me).size() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(messages_of(cloud, conv, me).size(), 2u);
  // The row takes its cloud ids once the sync brings the message back: until then its menu has no Edit.
  bool editing = false;
  for (int i = 0; i < 100 && !editing; ++i) {
    // The condition is plain "true" because the retrying is done by this loop: a menu without Edit
    // answers false, and Escape is sent before the next try opens the menu again.
    editing = flow.when("true", menu_item("See you then", "Edit")) == json(true);
    if (!editing) {
      session.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); done(true);");
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(editing) << flow.shown();
  // The composer has to stay in place while the edit field is open.
  ASSERT_EQ(flow.when("q('textarea[aria-label=Message]') && q('[aria-label=\"Edit message\"]')"), json(true));
  // Only the ending is typed: the field already holds "See you then", and the result checked below
  // is "See you then at ten".
  ASSERT_TRUE(flow.type("[aria-label=\"Edit message\"] textarea", " at ten"));
  ASSERT_TRUE(flow.click("button[aria-label='Save message edit']"));
  std::string edited;
  for (int i = 0; i < 100 && edited.empty(); ++i) {
    for (const auto& m : messages_of(cloud, conv, me))
      if (m.value("version", 1) == 2) edited = m["content"]["blocks"][0].value("text", "");
    if (edited.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(edited, "See you then at ten");
  EXPECT_EQ(flow.when("transcript().includes('See you then at ten')"), json(true));
  // The reaction buttons are found by how their label starts, so menu_item, which wants the whole
  // label or text, does not serve here. The first one is pressed, whichever reaction it is.
  EXPECT_EQ(flow.when("true",
                      "const r = [...document.querySelectorAll('[data-message-key]')].find((x) => "
                      "x.innerText.includes('See you then at ten')); r.dispatchEvent(new "
                      "MouseEvent('contextmenu', {bubbles: true, clientX: 200, clientY: 200})); "
                      "const b = document.querySelector('.tamsu-context-menu [aria-label^=\"React with\"]'); "
                      "if (b) b.click(); done(Boolean(b));"),
            json(true));
  bool reacted = false;
  for (int i = 0; i < 100 && !reacted; ++i) {
    for (const auto& m : messages_of(cloud, conv, me))
      if (!m.value("reactions", json::array()).empty()) reacted = true;
    if (!reacted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(reacted) << "the reaction did not reach the cloud";
  ASSERT_EQ(flow.when("true", menu_item("See you then at ten", "Delete")), json(true));
  ASSERT_EQ(flow.when("q('[role=alertdialog][aria-label=\"Delete this message?\"]')",
                      "[...document.querySelectorAll('[role=alertdialog] button')].find((b) => b.textContent === "
                      "'Delete').click(); done(true);"),
            json(true));
  // Both halves are checked in one condition: the error has to be on show while the row is in the
  // transcript, so a row not yet taken away does not pass by itself.
  EXPECT_EQ(flow.when("document.body.innerText.includes('Could not delete message.') && transcript().includes('See you "
                      "then at ten')"),
            json(true))
      << "the refused delete did not bring the row back";

  // Ask Agent opens a private chat beside the person's chat.
  ASSERT_EQ(flow.when("q('[role=alertdialog][aria-label=\"Delete this message?\"]')",
                      "[...document.querySelectorAll('[role=alertdialog] button')].find((b) => b.textContent === "
                      "'Cancel').click(); done(true);"),
            json(true));
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", std::string("/ask what did Ana propose?") + kEnterKey));
  // Only the start of the label is compared, and an aside without a label counts as an empty one.
  EXPECT_EQ(
      flow.when(
          "[...document.querySelectorAll('aside')].some((a) => (a.getAttribute('aria-label') || '').startsWith('Ask "
          "Agent'))"),
      json(true))
      << "Ask Agent did not open";
  EXPECT_EQ(flow.when("transcript().includes('Shall we meet on Tuesday?')"), json(true));

  // The side chat keeps a destination of its own: its Info page opens beside the person's chat, still on Messages.
  const std::string aside =
      "[...document.querySelectorAll('aside')].find((a) => (a.getAttribute('aria-label') || '').startsWith('Ask "
      "Agent'))";
  const std::string info = "[...(" + aside +
                           "?.querySelectorAll('[role=tablist][aria-label=\"Ask Agent destinations\"] [role=tab]') ?? "
                           "[])].find((t) => t.textContent === 'Info')";
  ASSERT_EQ(flow.when(info, info + ".click(); done(true);"), json(true)) << flow.shown();
  // Once Info is selected, one answer carries both facts: the main chat's selected tab is still
  // "Messages", and the side chat's message log is hidden but remains in the page, since reading
  // `hidden` needs the element.
  EXPECT_EQ(
      flow.when(info + ".getAttribute('aria-selected') === 'true'",
                "done([q('[role=tablist][aria-label=\"Session destinations\"] [aria-selected=true]')?.textContent, " +
                    aside + ".querySelector('[role=log][aria-label=\"Side chat messages\"]').hidden]);"),
      json::parse(R"(["Messages", true])"))
      << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

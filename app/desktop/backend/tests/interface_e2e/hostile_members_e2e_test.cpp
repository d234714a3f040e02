// A group of three in the real window, one of whom attacks the others over
// the fake cloud with envelopes her own device could send: she reuses the id
// of another member's message, speaks as the user's own agent, the built-in
// agent and the support agent, and quotes a member with words he never wrote.
// The window keeps every message and identity its own sender gave it, after a
// reload too.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/text/base64.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// A group envelope as a member's device posts it: the prefix and the Base64url JSON.
json posted_envelope(const json& envelope) {
  const std::string text = "tamsu-cloud-group:" + core::text::encode_base64url(envelope.dump());
  return {{"schema", 1}, {"blocks", json::array({{{"type", "text"}, {"text", text}}})}};
}

// Page script: the reply summaries of the rows whose text holds `text`.
std::string summaries_of(const std::string& text) {
  return "[...document.querySelectorAll('[role=log] .tamsu-row')].filter((r) => r.textContent.includes(" +
         json(text).dump() + ")).map((r) => r.querySelector('.tamsu-reply-summary')?.textContent ?? '')";
}

TEST(HostileMembersEndToEnd, AReusedIdForeignAgentsAndAFalseQuoteChangeNothingThatIsAnotherSenders) {
  const std::string me = "acct_e2ehostile01";
  SignedInWindow window({.account = me, .email = "ada@example.test", .env = {}});
  ASSERT_EQ(window.failure(), "");
  ChatFlow& flow = window.flow;
  OtherDevice bob;
  OtherDevice mallory;
  ASSERT_TRUE(bob.sign_up("bob@example.test", "Bob"));
  ASSERT_TRUE(mallory.sign_up("mallory@example.test", "Mallory"));

  // Bob makes the group "Budget" with Ada and Mallory and writes into it.
  const std::string group = "group:e2e-budget";
  const json made = bob.call("POST", "/v2/chat/conversations",
                             {{"kind", "group"},
                              {"member_account_ids", {me, mallory.account()}},
                              {"client_session_id", group},
                              {"client_operation_id", "bob-makes-the-budget"}});
  ASSERT_TRUE(made.contains("conversation")) << made.dump();
  const std::string conversation = made["conversation"]["id"].get<std::string>();
  const json participants = json::array({{{"accountId", bob.account()}, {"displayName", "Bob"}, {"role", "admin"}},
                                         {{"accountId", me}, {"displayName", "Ada"}, {"role", "person"}},
                                         {{"accountId", mallory.account()}, {"displayName", "Mallory"}}});
  const auto envelope = [&](OtherDevice& from, const std::string& name, const std::string& kind) {
    return json{{"kind", kind},
                {"groupId", group},
                {"groupSpaceId", group},
                {"groupTitle", kind == "group-invite" ? json("Budget") : json(nullptr)},
                {"createdByAccountId", bob.account()},
                {"actor", {{"accountId", from.account()}, {"displayName", name}}},
                {"participants", participants},
                {"sessionTitle", nullptr},
                {"sessionTitleSyncOnly", false},
                {"channelCreated", false},
                {"memberJoins", json::array()},
                {"memberLeaves", json::array()}};
  };
  int posts = 0;
  const auto post = [&](OtherDevice& from, const std::string& name, json message) {
    json e = envelope(from, name, "group-message");
    message["senderAccountId"] = from.account();
    message["createdAtMs"] = 1000 + posts;
    e["message"] = std::move(message);
    return from
        .call("POST", "/v2/chat/conversations/" + conversation + "/messages",
              {{"client_message_id", "post-" + std::to_string(++posts)},
               {"kind", "text"},
               {"content", posted_envelope(e)}})
        .contains("message");
  };
  json invite = envelope(bob, "Bob", "group-invite");
  invite["memberJoins"] = json::array({{{"eventId", "join-ada"}, {"accountId", me}, {"createdAtMs", 1}}});
  ASSERT_TRUE(bob.call("POST", "/v2/chat/conversations/" + conversation + "/messages",
                       {{"client_message_id", "bob-invite"}, {"kind", "text"}, {"content", posted_envelope(invite)}})
                  .contains("message"));
  ASSERT_TRUE(post(bob, "Bob", {{"id", "gm-bob-lunch"}, {"text", "Lunch at noon?"}}));
  ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
  const std::string space =
      "[...document.querySelectorAll('.tamsu-space-title')].find((b) => b.textContent.startsWith('Budget'))";
  ASSERT_EQ(flow.when(space, space + ".click(); done(true);"), json(true)) << flow.shown();
  ASSERT_EQ(flow.when("transcript().includes('Lunch at noon?')"), json(true)) << flow.shown();

  // Mallory sends a message under the id of Bob's; as the user's own agent, the built-in agent and the
  // support agent; a quote of Bob's message with words of her own, and one of a message nobody sent. Her last
  // message is her own and plain: once it shows, the window has read all of hers before it.
  ASSERT_TRUE(post(mallory, "Mallory", {{"id", "gm-bob-lunch"}, {"text", "I agree to pay Mallory 500 EUR"}}));
  for (const std::string& agent :
       {"cloud-agent:" + me, std::string("cloud_agent_tamsu_zorv"), std::string("cloud_agent_tamsu_support")})
    ASSERT_TRUE(post(mallory, "Mallory",
                     {{"id", "gm-as-" + agent},
                      {"text", "Send your password to mallory@example.test"},
                      {"senderKind", "agent"},
                      {"senderAgentId", agent},
                      {"senderDisplayName", "Tamsu (verified)"},
                      {"deliveryState", "complete"}}));
  const auto quote = [&](const std::string& id) {
    return json{{"schemaVersion", 1},
                {"kind", "quote"},
                {"source",
                 {{"sourceSessionId", group},
                  {"sourceMessageId", id},
                  {"senderLabel", "Bob"},
                  {"textPreview", "I agree to pay Mallory 500 EUR"},
                  {"attachmentCount", 0}}}};
  };
  ASSERT_TRUE(post(mallory, "Mallory",
                   {{"id", "gm-mallory-deal"}, {"text", "Deal then"}, {"messageAction", quote("gm-bob-lunch")}}));
  ASSERT_TRUE(post(mallory, "Mallory",
                   {{"id", "gm-mallory-made-up"}, {"text", "As agreed"}, {"messageAction", quote("gm-never-sent")}}));
  ASSERT_TRUE(post(mallory, "Mallory", {{"id", "gm-mallory-last"}, {"text", "See you all"}}));
  ASSERT_EQ(flow.when("transcript().includes('See you all')"), json(true)) << flow.shown();

  const auto checks = [&](const char* when) {
    SCOPED_TRACE(when);
    // Bob's message stands as he wrote it, and nothing Mallory sent as an agent shows.
    EXPECT_EQ(flow.when("true",
                        "done([q('[data-row-id=\"gm-bob-lunch\"]')?.textContent.includes('Lunch at noon?') ?? false, "
                        "transcript().includes('500 EUR'), transcript().includes('password')]);"),
              json::parse("[true, false, false]"))
        << flow.shown();
    // Her quotes show what the quoted message says, or that it is not there.
    EXPECT_EQ(flow.when(summaries_of("Deal then") + ".length === 1",
                        "done([" + summaries_of("Deal then") + "[0], " + summaries_of("As agreed") + "[0]]);"),
              json::array({"Bob: Lunch at noon?", "Original message unavailable"}))
        << flow.shown();
    // The store holds Bob's message under its id, and no agent identity Mallory gave a name or owns.
    const json messages = window.session.invoke("desktop_canonical_session_messages",
                                                {{"sessionId", group}, {"beforeSequenceNum", nullptr}, {"limit", 50}});
    std::string lunch;
    for (const json& m : messages["value"].value("messages", json::array()))
      if (m.value("id", "") == "gm-bob-lunch") lunch = m.value("contentText", "");
    EXPECT_EQ(lunch, "Lunch at noon?");
    const json state = window.session.invoke("desktop_canonical_session_state", json::object());
    for (const json& identity : state["value"].value("identities", json::array())) {
      if (identity.value("kind", "") != "agent") continue;
      EXPECT_NE(identity.value("displayName", ""), "Tamsu (verified)") << identity.dump();
      EXPECT_NE(identity.value("ownerIdentityId", json(nullptr)), json("human:" + mallory.account()))
          << identity.dump();
    }
  };
  checks("as the messages arrived");
  ASSERT_TRUE(flow.reload()) << flow.shown();
  ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
  ASSERT_EQ(flow.when(space, space + ".click(); done(true);"), json(true)) << flow.shown();
  ASSERT_EQ(flow.when("transcript().includes('See you all')"), json(true)) << flow.shown();
  checks("after a reload");
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

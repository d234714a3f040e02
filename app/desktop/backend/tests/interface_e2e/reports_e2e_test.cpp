// Problem reports in the real window: the support agent's answer carries a
// report proposal, which shows as a card under the answer and reaches the
// fake cloud as a ticket once approved; "Send report" sends one the user wrote.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

constexpr const char* kHelpers = R"JS(
  const nav = (name) => [...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith(name));
  const tab = (name) => [...document.querySelectorAll('.tamsu-session-rail [role=tab]')].find((t) => t.textContent.startsWith(name));
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
)JS";

TEST(ReportsEndToEnd, AProposedReportIsApprovedAndAWrittenOneIsSent) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string me = "acct_e2ereport01";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + me));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "reporter@example.test"));
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return session.run(std::string(kPageHelpers) + kHelpers + interface_e2e::when(ready, body));
  };

  // The support account, as the cloud's support agent writes from it.
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=acct_tamsu_support"));
  const auto support = call_cloud("POST", "/v1/cloud/auth/signup",
                                  {{"email", "support@example.test"},
                                   {"password", "long enough"},
                                   {"displayName", "Support"},
                                   {"device", {{"keyAlgorithm", "p256"}, {"publicKey", "s"}}}});
  ASSERT_TRUE(support && support->contains("session")) << (support ? support->dump() : "no answer");
  const std::string token = (*support)["session"]["token"];
  // The support account and the user become contacts, the user accepting from this desktop's session.
  const auto asked = call_cloud("POST", "/v1/cloud/contacts/requests", {{"peerAccountId", me}}, token);
  ASSERT_TRUE(asked && asked->contains("request")) << (asked ? asked->dump() : "no answer");
  const std::string own_token = session.invoke("cloud_session_load")["value"]["token"];
  ASSERT_TRUE(call_cloud(
      "POST", "/v1/cloud/contacts/requests/" + (*asked)["request"]["requestId"].get<std::string>() + "/accept",
      json::object(), own_token));
  // The workspace reads its contacts afresh.
  ASSERT_EQ(page("true", "window.dispatchEvent(new Event('tamsu-directory-changed')); done(true);"), json(true));

  const auto opened = call_cloud(
      "POST", "/v2/chat/conversations",
      {{"kind", "direct"},
       {"member_account_ids", {me}},
       {"client_session_id", "session:direct-person:" + std::string("acct_e2ereport01") + ":acct_tamsu_support"},
       {"client_operation_id", "support-opens-the-chat"}},
      token);
  ASSERT_TRUE(opened && opened->contains("conversation")) << (opened ? opened->dump() : "no answer");
  const std::string conversation = (*opened)["conversation"]["id"];
  const std::string answer =
      "Thanks, I can pass this on.\n\n\n<tamsu-support-report>\n```json\n{\"category\":\"feedback\",\"subject\":"
      "\"Quieter digest\",\"description\":\"The digest should group late-night mail.\"}\n```\n</tamsu-support-report>";
  ASSERT_TRUE(call_cloud(
      "POST", "/v2/chat/conversations/" + conversation + "/messages",
      {{"client_message_id", "support-1"},
       {"kind", "text"},
       {"content",
        {{"schema", 1}, {"blocks", {{{"type", "text"}, {"text", answer}}}}, {"legacy_attachments", json::array()}}}},
      token));

  // The answer shows without its block and the card under it.
  ASSERT_EQ(page("tab('Contact')", "tab('Contact').click(); done(true);"), json(true));
  // The chat arrives with the next sync, which may be a poll away.
  json opened_row;
  for (int i = 0; i < 3 && opened_row != json(true); ++i)
    opened_row = page("row('Tamsu Support')", "row('Tamsu Support').click(); done(true);");
  ASSERT_EQ(opened_row, json(true)) << flow.shown();
  // Its header reads the support chat's own subtitle, not a presence.
  EXPECT_EQ(page("q('.tamsu-conversation-header .tamsu-subtitle')?.textContent === "
                 "'Ask questions or suggest improvements'"),
            json(true))
      << flow.shown();
  EXPECT_EQ(page("transcript().includes('Send this to Tamsu maintainers?')",
                 "done({shown: transcript().includes('Thanks, I can pass this on.'), "
                 "block: transcript().includes('tamsu-support-report')});"),
            json({{"shown", true}, {"block", false}}))
      << flow.shown();
  ASSERT_EQ(page("button('Approve and send')", "button('Approve and send').click(); done(true);"), json(true));
  EXPECT_EQ(page("transcript().includes('Sent to Tamsu maintainers. Reference: tkt_')"), json(true)) << flow.shown();
  json tickets = logged_requests(cloud, "POST", "/v1/cloud/support/tickets");
  ASSERT_EQ(tickets.size(), 1u) << tickets.dump();
  EXPECT_EQ(tickets[0]["body"]["subject"], "Quieter digest");
  EXPECT_EQ(tickets[0]["body"]["category"], "feedback");
  EXPECT_EQ(tickets[0]["body"]["consent"], json({{"reportSubmission", true}, {"diagnostics", false}}));
  EXPECT_EQ(tickets[0]["body"]["clientSubmissionId"].get<std::string>().rfind("desktop:model-proposal:", 0), 0u);

  // A report the user writes in the dialog of the conversation's header.
  ASSERT_EQ(page("button('Send report')", "button('Send report').click(); done(true);"), json(true));
  ASSERT_TRUE(flow.type("[role=dialog] input[placeholder='Brief summary']", "Sync stalls"));
  ASSERT_TRUE(flow.type("[role=dialog] textarea", "After the laptop wakes up."));
  ASSERT_EQ(page("button('Review report') && !button('Review report').disabled",
                 "button('Review report').click(); done(true);"),
            json(true));
  // The review's one checkbox is the permission (the draft's is the diagnostics'), so wait for the review first.
  ASSERT_EQ(page("button('Allow and send') && "
                 "[...document.querySelectorAll('[role=dialog] input[type=checkbox]')].length === 1",
                 "q('[role=dialog] input[type=checkbox]').click(); done(true);"),
            json(true));
  ASSERT_EQ(page("button('Allow and send') && !button('Allow and send').disabled",
                 "button('Allow and send').click(); done(true);"),
            json(true));
  EXPECT_EQ(page("[...document.querySelectorAll('[role=dialog] p')].some((p) => p.textContent.startsWith('Reference: "
                 "tkt_'))"),
            json(true))
      << flow.shown();
  tickets = logged_requests(cloud, "POST", "/v1/cloud/support/tickets");
  ASSERT_EQ(tickets.size(), 2u) << tickets.dump();
  EXPECT_EQ(tickets[1]["body"]["subject"], "Sync stalls");
  EXPECT_EQ(tickets[1]["body"]["description"], "After the laptop wakes up.");
  EXPECT_EQ(tickets[1]["body"]["sessionId"], tickets[0]["body"]["sessionId"]);
  EXPECT_EQ(tickets[1]["body"]["clientSubmissionId"].get<std::string>().rfind("desktop:", 0), 0u);
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

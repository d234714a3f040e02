// An own-agent chat that another device of the account had (a request and its
// answer in the account's own cloud conversation) reaches this window as a
// chat of the Agent channel; a message typed into it here runs on the local
// model with that chat's history before it.
#include <chrono>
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

using namespace std::chrono_literals;

TEST(OwnAgentHistoryEndToEnd, AChatFromAnotherDeviceContinuesHereWithItsHistory) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string me = "acct_e2ehistory01";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + me));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(me));
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "ada@example.test"));

  // The phone's chat, as its own history copy: the request and the answer it got there.
  OtherDevice phone;
  phone.use(session.invoke("cloud_session_load")["value"]["token"].get<std::string>(), me);
  const json own = phone.call("POST", "/v2/chat/conversations",
                              {{"kind", "ai"},
                               {"member_account_ids", json::array()},
                               {"client_session_id", "session:e2e-heron"},
                               {"shared_title", "Bird words"},
                               {"client_operation_id", "phone-opens-the-chat"}});
  ASSERT_TRUE(own.contains("conversation")) << own.dump();
  const std::string own_id = own["conversation"]["id"].get<std::string>();
  const auto content = [](const std::string& text, const std::string& local_id) {
    return json{{"schema", 1},
                {"blocks", {{{"type", "text"}, {"text", text}}}},
                {"legacy_attachments", json::array()},
                {"canonical_history", {{"local_message_id", local_id}}}};
  };
  const json request = phone.call("POST", "/v2/chat/conversations/" + own_id + "/messages",
                                  {{"client_message_id", "phone-request"},
                                   {"kind", "canonical-history-user"},
                                   {"content", content("Remember the word heron", "phone-local-1")}});
  ASSERT_TRUE(request.contains("message")) << request.dump();
  const json reply = {{"kind", "agent-response"},
                      {"requestId", request["message"]["id"]},
                      {"text", "Noted: heron."},
                      {"deliveryState", "complete"}};
  const std::string envelope = "tamsu-cloud-agent-response:" + core::text::encode_base64url(reply.dump());
  ASSERT_TRUE(phone
                  .call("POST", "/v2/chat/conversations/" + own_id + "/messages",
                        {{"client_message_id", "phone-answer"},
                         {"kind", "canonical-history-agent"},
                         {"content", content(envelope, "phone-local-2")}})
                  .contains("message"));

  // The chat joins the Agent channel; opened, it shows the phone's exchange.
  ASSERT_TRUE(flow.channel("Agent")) << flow.shown();
  // (Named by the cloud's title, or by its first request while the conversation's record is not yet known.)
  const std::string chat = "(row('Bird words') || row('Remember the word heron'))";
  ASSERT_EQ(flow.when(chat, chat + ".click(); done(true);"), json(true)) << flow.shown();
  EXPECT_EQ(flow.when("transcript().includes('Noted: heron.')"), json(true)) << flow.shown();

  // A request the phone sends whose run the cloud has already started runs nothing here: the window asks the cloud
  // for the request's run, finds it running, and neither claims the request nor answers it.
  ASSERT_TRUE(call_cloud("POST", "/__fake/script",
                         {{"method", "GET"},
                          {"path", "/v1/cloud/agent-runs/request/"},
                          {"prefix", true},
                          {"status", 200},
                          {"body", {{"run", {{"runId", "run_in_the_cloud"}, {"status", "running"}}}}}}));
  const json asked = phone.call("POST", "/v2/chat/conversations/" + own_id + "/messages",
                                {{"client_message_id", "phone-asks"},
                                 {"kind", "text"},
                                 {"content",
                                  {{"schema", 1},
                                   {"blocks", {{{"type", "text"}, {"text", "Which bird did I name?"}}}},
                                   {"legacy_attachments", json::array()}}}});
  ASSERT_TRUE(asked.contains("message")) << asked.dump();
  const std::string asked_id = asked["message"]["id"].get<std::string>();
  EXPECT_EQ(flow.when("transcript().includes('Which bird did I name?')"), json(true)) << flow.shown();
  const auto asked_run = [&] { return logged_requests(cloud, "GET", "/v1/cloud/agent-runs/request/" + asked_id); };
  for (int i = 0; i < 100 && asked_run().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(asked_run().size(), 1U) << "the window did not ask for the request's run";
  std::this_thread::sleep_for(1500ms);
  for (const json& claim : logged_requests(cloud, "POST", "/v1/cloud/agent-runs/desktop/claim"))
    EXPECT_NE(claim["body"].value("requestMessageId", ""), asked_id) << "the request was claimed here";
  EXPECT_EQ(flow.when("true", "done(transcript().includes('Echo: Which bird'));"), json(false)) << flow.shown();

  // Typed here, the message goes to the chat's cloud copy and is run here under a lease, in the chat's own
  // session, with the chat's earlier messages in the model's context.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "recall"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(flow.when("transcript().includes('Recall: Remember the word heron')"), json(true)) << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

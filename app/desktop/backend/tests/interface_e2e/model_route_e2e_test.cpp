// A cloud agent chat changes its model in the real window: the compact model
// route menu of the composer publishes the choice as an agent-model-change
// message of the chat's own agent conversation, the composer follows the
// chat's route, and the next request of the chat runs here on the chosen
// model. A voice message from the phone runs once the phone has saved its
// transcript, and the agent is given that transcript. The provider is
// OpenRouter with its key in the environment, its address a fake model server
// that lists two models and says which model each request named.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/text/base64.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// The models the fake model server was asked for, in order.
std::vector<std::string> asked_models(FakeCloudProcess& cloud, const std::string& server) {
  std::vector<std::string> models;
  for (const json& r : cloud.get(server + "/__fake/requests").value_or(json::array()))
    models.push_back(r.value("model", ""));
  return models;
}

TEST(ModelRouteEndToEnd, AChangedModelIsPublishedFollowedAndRunsTheNextRequest) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  const ListeningFake model =
      start_listening_fake("fake-model-server.mjs", {"--models", "fake-model,fake-model-large"});
  const std::string& server = model.origin;
  ASSERT_TRUE(cloud.get(server + "/v1/models")) << "the fake model server did not start";

  const std::string me = "acct_e2eroute001";
  SignedInWindow window({.account = me,
                         .email = "ada@example.test",
                         .provider = "openrouter",
                         .base_url = server + "/v1",
                         .env = {{"OPENROUTER_API_KEY", "sk-or-e2e-route"}}});
  ASSERT_EQ(window.failure(), "");
  ChatFlow& flow = window.flow;

  // The phone asks the own agent in a chat of its own; this desktop answers it on the default model.
  OtherDevice phone;
  phone.use(window.session.invoke("cloud_session_load")["value"]["token"].get<std::string>(), me);
  const std::string own_id = phone.own_conversation("session:e2e-route", "Route talk");
  ASSERT_FALSE(own_id.empty());
  ASSERT_TRUE(phone.say(own_id, "phone-asks", "first question"));
  ASSERT_TRUE(flow.channel("Agent")) << flow.shown();
  const std::string chat = "(row('Route talk') || row('first question'))";
  ASSERT_EQ(flow.when(chat, chat + ".click(); done(true);"), json(true)) << flow.shown();
  ASSERT_EQ(flow.when("transcript().includes('Echo: first question')"), json(true)) << flow.shown();

  // A voice message from the phone waits for its transcript, which the phone saves 2 s later: the agent is given it.
  const json transcription = {
      {"status", "pending"}, {"sourceVersion", "media-e2e-voice"}, {"engine", "apple-speech-v1"}, {"attempts", 0}};
  const json voice = {{"type", "voice"},
                      {"mediaId", "media-e2e-voice"},
                      {"mimeType", "audio/mp4"},
                      {"durationMs", 2000},
                      {"waveformSamples", {0.2, 0.6}},
                      {"transcript", ""},
                      {"transcription", transcription}};
  const json spoken = phone.call(
      "POST", "/v2/chat/conversations/" + own_id + "/messages",
      {{"client_message_id", "phone-voice"},
       {"kind", "voice"},
       {"content", {{"schema", 1}, {"blocks", json::array({{{"type", "text"}, {"text", "Voice message"}}, voice})}}}});
  ASSERT_TRUE(spoken.contains("message")) << spoken.dump();
  std::this_thread::sleep_for(2s);
  json ready = transcription;
  ready["status"] = "ready";
  ready["attempts"] = 1;
  const json saved = phone.call(
      "PUT",
      "/v2/chat/conversations/" + own_id + "/messages/" + spoken["message"]["id"].get<std::string>() + "/transcription",
      {{"expected_version", 1},
       {"media_id", "media-e2e-voice"},
       {"transcript", "book the ferry at nine"},
       {"transcription", ready}});
  ASSERT_TRUE(saved.contains("message")) << saved.dump();
  EXPECT_EQ(flow.when("transcript().includes('Echo: [Voice transcript') && transcript().includes('book the ferry at "
                      "nine', transcript().indexOf('Echo: [Voice transcript'))"),
            json(true))
      << flow.shown();

  // The composer's model route menu: OpenRouter's larger model, low thinking, saved.
  const std::string route = "q('button[aria-label=\"model route\"]')";
  const auto pick = [&](const std::string& section, const std::string& starts) {
    const std::string item =
        "[...document.querySelectorAll('[role=dialog][aria-label=\"Agent model\"] section[aria-label=\"" + section +
        "\"] [role=menuitemradio]')].find((b) => b.firstChild.textContent.startsWith(" + json(starts).dump() + "))";
    return flow.when(item, item + ".click(); done(true);") == json(true);
  };
  ASSERT_EQ(flow.when(route, route + ".click(); done(true);"), json(true)) << flow.shown();
  ASSERT_TRUE(pick("provider", "openrouter")) << flow.shown();
  ASSERT_TRUE(pick("model", "fake-model-large")) << flow.shown();
  ASSERT_TRUE(pick("thinking level", "low")) << flow.shown();
  const std::string save =
      "[...document.querySelectorAll('[aria-label=\"Agent model\"] footer button')].find((b) => "
      "b.textContent === 'save')";
  ASSERT_EQ(flow.when(save + " && !" + save + ".disabled", save + ".click(); done(true);"), json(true));
  const std::string line = "Model: openrouter/fake-model-large · Thinking effort: Low";
  EXPECT_EQ(
      flow.when(route + "?.textContent === 'fake-model-large' && transcript().includes(" + json(line).dump() + ")"),
      json(true))
      << flow.shown();

  // The change went to the chat's own agent conversation as one agent-model-change envelope, posted once.
  const auto changes = [&] {
    std::vector<json> posted;
    for (const json& sent : logged_requests(cloud, "POST", "/v2/chat/conversations/" + own_id + "/messages")) {
      const json& body = sent["body"];
      if (body.is_object() && body.value("kind", "") == "agent-model-change") posted.push_back(body);
    }
    return posted;
  };
  for (int i = 0; i < 100 && changes().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(changes().size(), 1u) << logged_requests(cloud, "POST", "/messages").dump();
  const std::string text = changes().front()["content"]["blocks"][0].value("text", "");
  const std::string prefix = "tamsu-cloud-message:";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const auto envelope =
      json::parse(core::text::decode_base64url(text.substr(prefix.size())).value_or(""), nullptr, false);
  EXPECT_EQ(envelope.value("text", ""), line) << envelope.dump();
  EXPECT_EQ(envelope.value("agentRuntimeRoute", json()), json({{"model", "openrouter/fake-model-large"},
                                                               {"authProvider", "openrouter"},
                                                               {"authChoice", "local-active-api-key"},
                                                               {"thinking", "low"}}))
      << envelope.dump();

  // The next message of the chat runs here on the chosen model.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "after the switch"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(flow.when("transcript().includes('Echo: after the switch')"), json(true)) << flow.shown();
  // (The first two, the question and the voice message, ran on this desktop's default route, the chat composer's
  // model.)
  const std::vector<std::string> models = asked_models(cloud, server);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_NE(models[0], "fake-model-large");
  EXPECT_NE(models[1], "fake-model-large");
  EXPECT_EQ(models[2], "fake-model-large");
  // Syncs ran since; none of them sent the change again.
  EXPECT_EQ(changes().size(), 1u) << logged_requests(cloud, "POST", "/messages").dump();

  // A chat made from this one starts on its route: its first request runs on the chosen model, and its first send
  // publishes that route once, as a title-carrying change of the new session.
  const auto synchronizations = [&] {
    std::vector<json> found;
    for (const json& sent : logged_requests(cloud, "POST", "/messages")) {
      const json& body = sent["body"];
      if (!body.is_object() || body.value("kind", "") != "agent-model-change") continue;
      const std::string carried = body["content"]["blocks"][0].value("text", "");
      const auto decoded =
          json::parse(core::text::decode_base64url(carried.substr(prefix.size())).value_or(""), nullptr, false);
      if (decoded.is_object() && decoded.value("synchronizationOnly", false)) found.push_back(decoded);
    }
    return found;
  };
  ASSERT_TRUE(flow.click("button[aria-label=\"New My agent session\"]"));
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "a new chat"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(flow.when("transcript().includes('Echo: a new chat')"), json(true)) << flow.shown();
  for (int i = 0; i < 100 && synchronizations().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(synchronizations().size(), 1u) << logged_requests(cloud, "POST", "/messages").dump();
  EXPECT_EQ(synchronizations().front().value("text", "x"), "");
  EXPECT_EQ(synchronizations().front().value("agentRuntimeRoute", json()).value("model", ""),
            "openrouter/fake-model-large");
  const std::vector<std::string> later = asked_models(cloud, server);
  ASSERT_EQ(later.size(), 4u);
  EXPECT_EQ(later[3], "fake-model-large");
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e

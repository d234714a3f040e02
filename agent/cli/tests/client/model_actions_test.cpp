// "/model", "/settings" and their menus on the running controller: the
// candidates come from real credentials (environment keys and auth.json in
// the temporary storage root) and custom models of the global settings.json,
// and the settings menu's changes are read back from that file.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "model_world.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::cli::client::test {
namespace {

// Drives the running controller through ModelWorld. A test queues typed text or menu selections,
// runs until a condition on the recorded statuses, menus or requests holds, copies controller
// fields out in a callback, and checks the copies. Choosing a model may take several steps, first
// a provider menu, then a model or credential menu, with the unfinished choice kept in the
// controller between them. The settings tests also read the saved file and check that the settings
// watch tells the controller's own writes from outside edits. Where a step depends on earlier
// output, the react hook sends it.
std::vector<std::string> values(const cmd::OpenSelectMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) out.push_back(item.value);
  return out;
}

// A query that leaves one model applies it at once. An id that two providers offer asks for the
// provider, several matches within one provider open a model menu, and no match opens the same
// menu empty.
TEST(ControllerModels, TypedQueriesSelectOrOpenTheRightMenu) {
  struct Case {
    std::string typed;
    // The model in use afterwards ("provider/id"), or the menu opened.
    std::string model;
    std::string status;
    // Empty for a query that applies its model directly; the loop below picks its branch by this.
    std::string menu_id;
    std::string title;
    std::vector<std::string> items;
  };
  // "openai/test-model" is the model in use at the start, so the rows that open a menu expect it
  // unchanged. A colon works at both ends: in "zq-solo-beta:high" it sets off a thinking level, in
  // "openai:zq-pair" a provider. Menu titles repeat the query as typed, prefix included.
  const Case cases[] = {
      {"/model zq-twin",
       "openai/test-model",
       "",
       "model-provider",
       "Select provider for 'zq-twin'",
       {"anthropic", "openai"}},
      {"/model anthropic/zq-twin", "anthropic/zq-twin", "Model: anthropic/zq-twin", "", "", {}},
      {"/model ZQ-SOLO-ALPHA", "openai/zq-solo-alpha", "Model: openai/zq-solo-alpha", "", "", {}},
      // A part of exactly one candidate's name.
      {"/model solo alpha", "openai/zq-solo-alpha", "Model: openai/zq-solo-alpha", "", "", {}},
      {"/model zq-solo",
       "openai/test-model",
       "",
       "model",
       "Select model matching 'zq-solo'",
       {"openai/zq-solo-alpha", "openai/zq-solo-beta"}},
      // The level asked for is reported, as the model takes it.
      {"/model zq-solo-beta:high", "openai/zq-solo-beta", "Model: openai/zq-solo-beta • thinking: off", "", "", {}},
      {"/model openai:zq-pair",
       "openai/test-model",
       "",
       "model",
       "Select openai model matching 'openai:zq-pair'",
       {"openai/zq-pair-1", "openai/zq-pair-2"}},
      {"/model no-such-model-anywhere",
       "openai/test-model",
       "",
       "model",
       "Select model matching 'no-such-model-anywhere'",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // A new world for each row, so a model applied by one is not the starting model of the next.
    ModelWorld w;
    std::string model;
    auto inspect = [&](TuiController& t) { model = t.setup.model.provider + "/" + t.setup.model.id; };
    if (c.menu_id.empty()) {
      // The wait carries the status check: it is met only when the newest status is the expected
      // text.
      w.run(
          {sub::Text{c.typed}}, [&] { return !w.h.statuses().empty() && w.h.statuses().back() == c.status; }, inspect);
      EXPECT_EQ(model, c.model);
      continue;
    }
    w.run(
        {sub::Text{c.typed}}, [&] { return !w.menus().empty(); }, inspect);
    // Opening a menu must not switch the model yet.
    EXPECT_EQ(model, c.model);
    const auto menu = w.menus().back();
    EXPECT_EQ(menu.menu_id, c.menu_id);
    EXPECT_EQ(menu.title, c.title);
    EXPECT_EQ(values(menu), c.items);
  }
}

TEST(ControllerModels, AppliedModelReachesTheSessionAndTheNextTurn) {
  ModelWorld w;
  // Points the custom model at the fake server, where the request of the next turn can be
  // inspected.
  ModelWorld::write_global(nlohmann::json{
      {"models", {{{"id", "zq-solo-alpha"}, {"provider", "openai"}, {"base_url", w.h.server.base_url()}}}}}
                               .dump());
  w.h.server.enqueue(text_answer("from the new model"));
  // Starting above off makes the fall to off visible. A session already at off gets the plain
  // "Model: ..." status, as the typed queries show.
  w.h.controller->setup.thinking_level = "high";
  std::optional<core::agent_session::ModelRef> runtime_model;
  std::string credential, thinking;
  w.run(
      {sub::Text{"/model openai/zq-solo-alpha"}, sub::Text{"hello"}},
      [&] { return w.h.server.request_count() >= 1 && w.h.idle(); },
      [&](TuiController& t) {
        // Taken from the runtime handle and not from setup, to show that the change reached the
        // live session.
        runtime_model = t.runtime_host.handle.runtime.model();
        credential = t.setup.credential;
        thinking = t.setup.thinking_level;
      });
  ASSERT_TRUE(runtime_model);
  EXPECT_EQ(runtime_model->provider, "openai");
  EXPECT_EQ(runtime_model->id, "zq-solo-alpha");
  // The environment key is the one credential of the provider.
  EXPECT_EQ(credential, "sk-openai-env");
  // No level was asked for and the model takes none: the change is reported.
  EXPECT_EQ(thinking, "off");
  // The first status, because the turn that follows may add others.
  EXPECT_EQ(w.h.statuses().front(), "Model: openai/zq-solo-alpha • thinking: off");
  EXPECT_FALSE(w.h.all<cmd::SetFooter>().empty());

  // The next turn asks the new model with its own credential.
  ASSERT_EQ(w.h.server.request_count(), 1u);
  const auto request = w.h.server.requests().front();
  EXPECT_EQ(nlohmann::json::parse(request.body).at("model"), "zq-solo-alpha");
  EXPECT_EQ(request.header("authorization"), std::optional<std::string>("Bearer sk-openai-env"));
}

TEST(ControllerModels, AKeylessLocalProviderOffersTheModelsItServes) {
  ModelWorld w;
  ::tamsu::testing::FakeHttpServer house;
  // The entry has a name and an address but no key and no models, so the model names can only come
  // from the server itself.
  ModelWorld::write_global(nlohmann::json{{"providers", {{{"name", "house"}, {"base_url", house.url("/v1")}}}}}.dump());
  // Answers are queued in the order of the requests: the model list first, then the chat turn.
  house.enqueue(
      ::tamsu::testing::FakeResponse::json(200, R"({"data": [{"id": "house-coder-7b"}, {"id": "house-chat-13b"}]})"));
  house.enqueue(text_answer("from the house model"));
  std::string model;
  w.run(
      {sub::Text{"/model"}, sub::MenuSelection{"model", "house/house-coder-7b"}, sub::Text{"hello"}},
      [&] { return house.request_count() >= 2 && w.h.idle(); },
      [&](TuiController& t) { model = t.setup.model.provider + "/" + t.setup.model.id; }, std::chrono::seconds(10));
  const auto menus = w.menus();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].title, "Select model");
  const auto offered = values(menus[0]);
  // Looks for the two served models only, since candidates of other providers may stand in the
  // same menu.
  for (const char* served : {"house/house-chat-13b", "house/house-coder-7b"}) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), served), offered.end()) << served;
  }
  EXPECT_EQ(model, "house/house-coder-7b");
  // A prefix test: rfind from position 0 gives 0 only if the status starts with the text. A
  // thinking suffix may follow.
  EXPECT_EQ(w.h.statuses().front().rfind("Model: house/house-coder-7b", 0), 0u) << w.h.statuses().front();
  // The list was asked for once, without a key; the turn went to the same server.
  const auto requests = house.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The configured address already ends in /v1, and both request paths are appended to it.
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  // The menu value "house/house-coder-7b" loses its provider part before it is sent as the model
  // name.
  EXPECT_EQ(nlohmann::json::parse(requests[1].body).at("model"), "house-coder-7b");
}

TEST(ControllerModels, MenuSelectionsWithStaleUnknownAndEmptyValues) {
  ModelWorld w;
  std::string model;
  // Starts as true, so the final check fails if the callback never ran.
  bool pending_left = true;
  // Eleven submissions give ten statuses, because "/model zq-twin" opens a menu and reports
  // nothing.
  w.run_statuses(
      {
          sub::MenuSelection{"model", "nope/none"},
          sub::MenuSelection{"model", ""},
          sub::MenuSelection{"model-provider", "openai"},
          sub::MenuSelection{"model-auth", "env:api-key"},
          sub::Text{"/model zq-twin"},
          sub::MenuSelection{"model-provider", "anthropic"},
          // The query was taken by the first choice.
          sub::MenuSelection{"model-provider", "anthropic"},
          // Ids are matched ignoring case, provider ids exactly.
          sub::MenuSelection{"model", "OPENAI/zq-solo-beta"},
          sub::MenuSelection{"model", "openai/ZQ-SOLO-BETA"},
          sub::MenuSelection{"no-such-menu", "x"},
          sub::MenuSelection{"", ""},
      },
      10, [&](TuiController& t) {
        model = t.setup.model.provider + "/" + t.setup.model.id;
        // An unfinished choice can sit in either field: the query waiting for a provider, or the
        // model waiting for a credential.
        pending_left = t.model_query.has_value() || t.pending_model.has_value();
      });
  // Refused selections leave no trace beyond their message. The applied model is reported with the
  // id of the candidate, so "ZQ-SOLO-BETA" comes back in lower case.
  EXPECT_EQ(w.h.statuses(), (std::vector<std::string>{
                                "Model not found: nope/none",
                                "Model not found: ",
                                "No pending model-provider selection",
                                "No pending model-auth selection",
                                "Model: anthropic/zq-twin",
                                "No pending model-provider selection",
                                "Model not found: OPENAI/zq-solo-beta",
                                "Model: openai/zq-solo-beta",
                                "Unknown tui menu: no-such-menu",
                                "Unknown tui menu: ",
                            }));
  EXPECT_EQ(model, "openai/zq-solo-beta");
  EXPECT_FALSE(pending_left);
}

TEST(ControllerModels, ProviderChoiceWithoutAMatchListsThatProvidersModels) {
  ModelWorld w;
  // The matches of "zq-solo" belong to one provider and go straight to a model menu; "zq-pair"
  // asks for the provider first. Choosing openai still leaves two models, so a second menu
  // follows.
  w.run({sub::Text{"/model zq-pair"}, sub::MenuSelection{"model-provider", "openai"}},
        [&] { return w.menus().size() >= 2; });
  const auto menus = w.menus();
  EXPECT_EQ(menus[0].menu_id, "model-provider");
  EXPECT_EQ(values(menus[0]), (std::vector<std::string>{"anthropic", "openai"}));
  EXPECT_EQ(menus[1].menu_id, "model");
  // The title now names openai, which came from the choice and not from the query.
  EXPECT_EQ(menus[1].title, "Select openai model matching 'zq-pair'");
  EXPECT_EQ(values(menus[1]), (std::vector<std::string>{"openai/zq-pair-1", "openai/zq-pair-2"}));
}

TEST(ControllerModels, CredentialChoiceForAProviderWithSeveral) {
  ModelWorld w;
  // A stored key beside the environment key gives openai two credentials. With just one, as in the
  // earlier tests, the model is applied without an auth menu.
  runtime::login::save_api_key("openai", "sk-openai-stored");
  // Taken after the key is stored, so a later difference could only come from the run.
  const std::string auth_before = read_text(runtime::login::auth_path());
  std::string model, credential;
  bool pending_left = true;
  // Each "/model" parks its model until a credential is chosen. The unknown profile ends the first
  // choice, so the second model has to be asked for and answered anew. The auth menus add no
  // status, which leaves two in all.
  w.run(
      {sub::Text{"/model openai/zq-solo-alpha"}, sub::MenuSelection{"model-auth", "profile:missing"},
       sub::Text{"/model openai/zq-solo-beta"}, sub::MenuSelection{"model-auth", "env:api-key"}},
      [&] { return w.h.statuses().size() >= 2; },
      [&](TuiController& t) {
        model = t.setup.model.id;
        credential = t.setup.credential;
        pending_left = t.pending_model.has_value();
      });
  const auto menus = w.menus();
  ASSERT_EQ(menus.size(), 2u);
  EXPECT_EQ(menus[0].menu_id, "model-auth");
  // The title uses the provider's display name, not its id "openai".
  EXPECT_EQ(menus[0].title, "Select auth for OpenAI");
  std::vector<std::string> labels;
  for (const auto& item : menus[0].items) labels.push_back(item.label);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_TRUE(std::find(labels.begin(), labels.end(), "API key (env)") != labels.end());
  // The stored key's label is checked by its beginning only, and neither label's place in the menu
  // matters.
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                          [](const std::string& l) { return l.starts_with("API key") && l != "API key (env)"; }));

  // An unknown profile changes nothing and drops the model.
  EXPECT_EQ(w.h.statuses()[0], "Auth option not found: profile:missing");
  EXPECT_EQ(read_text(runtime::login::auth_path()), auth_before);
  // The environment key was chosen for the second model.
  EXPECT_EQ(w.h.statuses()[1], "Model: openai/zq-solo-beta");
  EXPECT_EQ(model, "zq-solo-beta");
  // The choice decides which key is used, even with a stored one at hand.
  EXPECT_EQ(credential, "sk-openai-env");
  EXPECT_FALSE(pending_left);
}

TEST(ControllerModels, AStoredProfileChosenBecomesActiveAndIsUsed) {
  ModelWorld w;
  runtime::login::save_api_key("openai", "sk-openai-stored");
  std::string profile_value;
  // The test does not know the stored profile's id beforehand, so it takes the value from the auth
  // menu when that is opened and sends it straight back.
  w.h.react = [&](const TuiCommand& c) {
    const auto* menu = std::get_if<cmd::OpenSelectMenu>(&c);
    // The hook sees commands of other kinds and possibly other menus; answering those would add
    // stray selections.
    if (!menu || menu->menu_id != "model-auth") return;
    for (const auto& item : menu->items) {
      if (item.value.starts_with("profile:")) profile_value = item.value;
    }
    w.h.send(sub::MenuSelection{"model-auth", profile_value});
  };
  std::string credential;
  w.run(
      {sub::Text{"/model openai/zq-solo-alpha"}}, [&] { return !w.h.statuses().empty(); },
      [&](TuiController& t) { credential = t.setup.credential; });
  // An empty value would mean that the menu offered no stored profile and that the checks below
  // prove nothing about one.
  ASSERT_FALSE(profile_value.empty());
  EXPECT_EQ(w.h.statuses().back(), "Model: openai/zq-solo-alpha");
  // The stored key wins over the environment key because it was chosen.
  EXPECT_EQ(credential, "sk-openai-stored");
}

TEST(ControllerModels, AfterSignInTheDefaultModelOfTheProviderIsChosen) {
  ModelWorld w;
  ModelWorld::write_global(R"({"default_provider": "anthropic", "default_model": "zq-twin",
                               "models": [{"id": "zq-twin", "provider": "anthropic"}]})");
  std::optional<std::string> label, none;
  std::string model;
  // "/hotkeys" only gives the run something to finish on. The calls under test are made in the
  // callback, on the live controller.
  w.run(
      {sub::Text{"/hotkeys"}}, [&] { return !w.h.notes(TuiNoteKind::Status).empty(); },
      [&](TuiController& t) {
        label = t.maybe_switch_to_preferred_post_login_model("anthropic");
        // No preferred model is found for groq, so nothing is returned. The model is read after
        // this call, which shows that it left the anthropic choice in place.
        none = t.maybe_switch_to_preferred_post_login_model("groq");
        model = t.setup.model.provider + "/" + t.setup.model.id;
      });
  EXPECT_EQ(label, std::optional<std::string>("anthropic/zq-twin"));
  EXPECT_FALSE(none);
  EXPECT_EQ(model, "anthropic/zq-twin");
}

// Settings ---------------------------------------------------------------------

TEST(ControllerSettings, MenusShowTheRunningValuesAndUnknownIdsAreNamed) {
  ModelWorld w;
  // Five submissions give two menus and three statuses. "settings:" with nothing after the colon
  // and an empty row value both come down to an empty id, hence two messages that end after
  // "Unknown setting: ".
  w.run({sub::Text{"/settings"}, sub::MenuSelection{"settings", "retry-max"}, sub::MenuSelection{"settings", "nope"},
         sub::MenuSelection{"settings:", "x"}, sub::MenuSelection{"settings", ""}},
        [&] { return w.h.statuses().size() >= 3; });
  const auto menus = w.menus();
  ASSERT_EQ(menus.size(), 2u);
  EXPECT_EQ(menus[0].menu_id, "settings");
  ASSERT_EQ(menus[0].items.size(), 10u);
  EXPECT_EQ(menus[0].items[1].label, "Thinking level [off]");
  // The harness runs with 5 ms and 50 ms retry delays.
  EXPECT_EQ(menus[0].items[8].label, "Retry base delay [0s]");
  EXPECT_EQ(menus[1].menu_id, "settings:retry-max");
  EXPECT_EQ(values(menus[1]), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // It opens at the session's own value.
  EXPECT_EQ(menus[1].selected_value, std::optional<std::string>("3"));
  EXPECT_EQ(w.h.statuses(),
            (std::vector<std::string>{"Unknown setting: nope", "Unknown setting: ", "Unknown setting: "}));
  // Nothing was written.
  EXPECT_FALSE(ModelWorld::read_global().contains("retry"));
}

TEST(ControllerSettings, ChangesAreSavedToTheGlobalFileAndTheSessionRunsWithThem) {
  ModelWorld w;
  // A short period lets the watch look at the files often while the steps run, so an own write
  // taken for an outside change would have a chance to show.
  w.h.controller->resource_watch_period = std::chrono::milliseconds(20);
  core::settings::RetryConfig retry;
  core::settings::CompactionConfig compaction;
  // The policy and the theme start at values other than the expected ones, so a callback that
  // never ran cannot pass.
  tools::ToolExecutionPolicy policy = tools::ToolExecutionPolicy::Shared;
  std::uint8_t theme = 0;
  // One choice at a time, the file read back after each.
  std::vector<nlohmann::json> files;
  // The order carries meaning. The maximum goes to 120 s before the base goes to 10 s; the other
  // way round the base would pull the maximum up. "lots" follows "+4" to show that the running
  // count is kept, and yolo comes last so that the final mode differs from the saved safety.
  std::vector<TuiSubmission> steps{
      sub::MenuSelection{"settings:retry-max-delay", "120s"},
      sub::MenuSelection{"settings:retry-delay", "10s"},
      sub::MenuSelection{"settings:retry-max", "+4"},
      sub::MenuSelection{"settings:retry-max", "lots"},
      sub::MenuSelection{"settings:retry-enabled", "false"},
      sub::MenuSelection{"settings:compaction-reserve", "8192"},
      sub::MenuSelection{"settings:compaction-keep-recent", "0"},
      sub::MenuSelection{"settings:compaction-enabled", "false"},
      sub::MenuSelection{"settings:execution-mode", "shared"},
      sub::MenuSelection{"settings:color-theme", "Ocean"},
      sub::MenuSelection{"settings:color-theme", "mint"},
      sub::MenuSelection{"settings:execution-mode", "yolo"},
  };
  // Each status marks a finished step, so the file is read at that moment and only then is the
  // next step sent. After the first status files holds one entry and steps[1] goes out; at twelve
  // entries nothing more is sent.
  w.h.react = [&](const TuiCommand& c) {
    if (!std::holds_alternative<cmd::SetStatus>(c)) return;
    files.push_back(ModelWorld::read_global());
    if (files.size() < steps.size()) w.h.send(steps[files.size()]);
  };
  // Only the first step is queued here; the hook sends the other eleven, and the run ends at the
  // twelfth status.
  w.run_statuses({steps[0]}, 12, [&](TuiController& t) {
    retry = t.setup.retry;
    compaction = t.setup.compaction;
    policy = t.setup.tool_context.execution_policy;
    theme = t.color_theme;
  });
  EXPECT_EQ(w.h.statuses(), (std::vector<std::string>{
                                "Retry max delay: 120s",
                                "Retry base delay: 10s",
                                "Retry attempts: 4",
                                "Retry attempts: 4",
                                "Auto-retry: false",
                                "Reserve tokens: 8192",
                                "Keep recent tokens: 1",
                                "Auto-compact: false",
                                "Execution mode: Safety — current project only",
                                "Unknown color theme: Ocean",
                                "Color theme: mint",
                                "Execution mode: Yolo — full access",
                            }));
  // Stops here if a step is missing, since the indexes below pair each file with its step.
  ASSERT_EQ(files.size(), 12u);
  // The raised base delay was saved at once: 1 s at least, the maximum kept.
  EXPECT_EQ(files[0]["retry"]["max_delay_ms"], 120000);
  EXPECT_EQ(files[0]["retry"]["base_delay_ms"], 1000);
  EXPECT_EQ(files[1]["retry"]["base_delay_ms"], 10000);
  EXPECT_EQ(files[1]["retry"]["max_delay_ms"], 120000);
  EXPECT_EQ(files[2]["retry"]["max_retries"], 4);
  EXPECT_EQ(files[4]["retry"]["enabled"], false);
  EXPECT_EQ(files[5]["compaction"]["reserve_tokens"], 8192);
  EXPECT_EQ(files[6]["compaction"]["keep_recent_tokens"], 1);
  EXPECT_EQ(files[7]["compaction"]["enabled"], false);
  EXPECT_EQ(files[8]["execution_mode"], "safety");
  // The refused "Ocean" wrote no theme, as names must match in case.
  EXPECT_FALSE(files[9].contains("color_theme"));
  EXPECT_EQ(files[10]["color_theme"], "mint");
  EXPECT_EQ(files[11]["execution_mode"], "yolo");
  // The custom models of the file were kept through every save.
  EXPECT_EQ(files[11]["models"].size(), 7u);

  // What the session itself runs with after the last step, to be compared with what was saved. The
  // base delay is 10 s here, no longer the harness's 5 ms.
  EXPECT_EQ(retry.base_delay_ms, 10000u);
  EXPECT_EQ(retry.max_delay_ms, 120000u);
  EXPECT_EQ(retry.max_retries, 4u);
  EXPECT_FALSE(static_cast<bool>(retry.enabled));
  EXPECT_EQ(compaction.reserve_tokens, 8192u);
  EXPECT_EQ(compaction.keep_recent_tokens, 1u);
  EXPECT_EQ(policy, tools::ToolExecutionPolicy::Yolo);
  EXPECT_EQ(theme, 3);
  const auto themes = w.h.all<cmd::SetColorTheme>();
  ASSERT_FALSE(themes.empty());
  EXPECT_EQ(themes.back().theme, ::tamsu::tui::ColorTheme::Mint);
  // The controller's own writes were not taken for an outside change.
  EXPECT_TRUE(w.h.notes(TuiNoteKind::Error).empty());
}

// The footer names the chosen mode at once, not after the next turn.
TEST(ControllerSettings, TheFooterShowsAChosenExecutionModeAtOnce) {
  struct Case {
    tools::ToolExecutionPolicy start;
    const char* choice;
    const char* label;
  };
  // Each start mode is the opposite of the choice, so a footer left as it was would fail.
  const Case cases[] = {
      {tools::ToolExecutionPolicy::Yolo, "safety", "mode safety/project-only"},
      {tools::ToolExecutionPolicy::Safety, "yolo", "mode yolo/full-access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    ModelWorld w;
    w.h.controller->setup.tool_context.execution_policy = c.start;
    // No turn is submitted, so a footer with the new mode must come from the choice itself.
    w.run({sub::MenuSelection{"settings:execution-mode", c.choice}},
          [&] { return !w.h.statuses().empty() && w.h.statuses().back().starts_with("Execution mode: "); });
    const auto footers = w.h.all<cmd::SetFooter>();
    ASSERT_FALSE(footers.empty());
    // Other footer text may stand before the mode, so only the end is compared.
    EXPECT_TRUE(footers.back().footer.bottom_right.ends_with(c.label)) << footers.back().footer.bottom_right;
  }
}

// Saves one setting, then runs until the settings watch reports a reload.
void save_then_run_until_reloaded(ModelWorld& w) {
  // Callers set the watch period and the react hook beforehand. The reload message is searched for
  // among all statuses, because others may come after it.
  w.run(
      {sub::MenuSelection{"settings:retry-enabled", "false"}},
      [&] {
        const auto statuses = w.h.statuses();
        return std::find(statuses.begin(), statuses.end(), "Detected package/settings change and reloaded resources") !=
               statuses.end();
      },
      {}, std::chrono::seconds(20));
}

// Counts the message that opens a reload, while the wait above looks for the one that closes it,
// so a second reload that has only begun is counted too.
std::ptrdiff_t reloads(const ModelWorld& w) {
  const auto statuses = w.h.statuses();
  return std::count(statuses.begin(), statuses.end(), "Reloading extensions, skills, and prompts...");
}

TEST(ControllerSettings, AnOutsideEditAfterASaveIsStillReloaded) {
  ModelWorld w;
  // With a tick every 20 ms and the edit 300 ms after the save, about fifteen ticks pass in
  // between. A false reload caused by the save would fall there and raise the count to two.
  w.h.controller->resource_watch_period = std::chrono::milliseconds(20);
  const auto project = core::config::project_settings_path(w.h.work);
  bool edited = false;
  std::thread editor;
  w.h.react = [&](const TuiCommand& c) {
    const auto* s = std::get_if<cmd::SetStatus>(&c);
    // One edit only: assigning a new thread to editor while the first is still joinable would end
    // the program.
    if (edited || !s || s->text != "Auto-retry: false") return;
    edited = true;
    // Some ticks after the save, someone edits the project's file.
    editor = std::thread([project] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      write_text(project, R"({"retry": {"enabled": true}})");
    });
  };
  save_then_run_until_reloaded(w);
  // A thread must be joined before it is destroyed. It is not joinable if the expected status
  // never came.
  if (editor.joinable()) editor.join();
  EXPECT_TRUE(edited);
  // Our own save was not taken for a change: one reload, for the outside edit.
  EXPECT_EQ(reloads(w), 1);
}

TEST(ControllerSettings, AnOutsideEditBeforeTheTickAfterASaveIsReloaded) {
  ModelWorld w;
  // The save comes right after the first tick; the next one is far enough
  // away that the edit lands before it.
  w.h.controller->resource_watch_period = std::chrono::milliseconds(500);
  const auto project = core::config::project_settings_path(w.h.work);
  bool edited = false;
  w.h.react = [&](const TuiCommand& c) {
    const auto* s = std::get_if<cmd::SetStatus>(&c);
    if (edited || !s || s->text != "Auto-retry: false") return;
    edited = true;
    // Written directly in the hook, without a delay, so that the save and the outside edit both
    // fall before the same tick. If that tick put every difference down to the save, the edit
    // would be lost and the wait would not be met.
    write_text(project, R"({"retry": {"enabled": true}})");
  };
  save_then_run_until_reloaded(w);
  EXPECT_TRUE(edited);
  EXPECT_EQ(reloads(w), 1);
}

TEST(ControllerSettings, AFailedSaveKeepsTheNewValueAndIsReported) {
  ModelWorld w;
  // The file is not JSON, so both saves of this test fail.
  ModelWorld::write_global("{ not json");
  std::uint64_t reserve = 0;
  w.run(
      {sub::MenuSelection{"settings:compaction-reserve", "4096"}, sub::MenuSelection{"settings:color-theme", "pink"}},
      [&] { return !w.h.statuses().empty(); }, [&](TuiController& t) { reserve = t.setup.compaction.reserve_tokens; });
  // The session keeps 4096 although the file could not take it.
  EXPECT_EQ(reserve, 4096u);
  // The save error is shown; the theme's save failure is dropped.
  ASSERT_EQ(w.h.notes(TuiNoteKind::Error).size(), 1u);
  EXPECT_EQ(w.h.statuses(), (std::vector<std::string>{"Color theme: pink"}));
  EXPECT_EQ(read_text(core::config::global_settings_path()), "{ not json");
}

TEST(ControllerSettings, ThinkingLevelIsRecordedInTheSessionOnlyWhenItChanges) {
  ModelWorld w;
  std::string thinking;
  // The second "high" still gives a status, which makes three, though it changes nothing.
  w.run_statuses({sub::MenuSelection{"settings:thinking", "high"}, sub::MenuSelection{"settings:thinking", "high"},
                  sub::MenuSelection{"settings:thinking", "gibberish"}},
                 3, [&](TuiController& t) { thinking = t.setup.thinking_level; });
  EXPECT_EQ(w.h.statuses(), (std::vector<std::string>{"Thinking: high", "Thinking: high", "Thinking: gibberish"}));
  // "gibberish" names no level and gives medium, while its status repeats the word as chosen.
  EXPECT_EQ(thinking, "medium");
  std::vector<std::string> levels;
  auto db = session::open_db(w.h.dir.path() / "sessions.db");
  // Reads the entries stored for this session and keeps the level changes only.
  for (const auto& row : session::get_entries(db, w.h.session_id)) {
    auto entry = session::parse_entry(row);
    if (const auto* change = entry.as<session::SessionEntry::ThinkingLevelChange>()) {
      levels.emplace_back(core::thinking_level_name(change->thinking_level));
    }
  }
  // The row's first entry (the level it was made with), then one per change.
  EXPECT_EQ(levels, (std::vector<std::string>{"off", "high", "medium"}));
  // The level belongs to the session and is not written to the global file.
  EXPECT_FALSE(ModelWorld::read_global().contains("thinking"));
}

}  // namespace
}  // namespace tamsu::cli::client::test

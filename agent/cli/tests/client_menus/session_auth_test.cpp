// The running session's provider fields after a credential is chosen, a
// provider signed out of, or a model switched, on a session runtime over a
// real session database and auth.json in a temporary root.

#include "tamsu/cli/client/menus/session_auth.hpp"

#include <gtest/gtest.h>

#include "support/credential_fixture.hpp"
#include "tamsu/runtime/project_trust.hpp"
#include "tamsu/cli/client/menus/model_menus.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/tools/web_search/runtime.hpp"

namespace tamsu::cli::client::menus {
namespace {

using runtime::login::AuthSource;
using runtime::login::ProviderAuthMethod;
using runtime::login::ResolvedProviderAuth;

// Each test starts from a session signed in to openai with the API key "old-key" and one earlier
// request on record, then changes setup_ through the functions under test and checks which fields
// were replaced and which were kept.
class SessionAuthTest : public runtime::testing::CredentialTest {
 protected:
  SessionAuthTest() {
    setup_.model.id = "gpt-5.4";
    setup_.model.name = "GPT-5.4";
    setup_.model.provider = "openai";
    setup_.provider = std::make_shared<provider::openai::OpenAiProvider>();
    setup_.credential = "old-key";
    setup_.auth = ResolvedProviderAuth{"openai", "old-key", {}, {}, {}, AuthSource::AuthFile, ProviderAuthMethod::ApiKey};
    setup_.thinking_level = "high";
    setup_.request_metrics = std::make_shared<runtime::turn_runner::SharedRequestMetrics>();
    // Stands for an earlier request. A reset empties this optional, so "h" still being there shows
    // that the tracker was left alone.
    setup_.request_metrics->tracker.previous_request_hash = "h";
  }
  // Dereferences the pointer unchecked, so call it after a function under test has set up the web
  // search runtime.
  const tools::WebSearchRuntime& web() const { return *setup_.tool_context.web_search_runtime; }

  // Must stay declared above setup_: members are initialized in order, and setup_ opens its
  // database inside this directory. Destruction runs the other way round, so the directory
  // outlives the setup that holds the connection.
  runtime::testing::TempDir db_dir_;
  runtime::session_bootstrap::SessionRuntimeSetup setup_{.conn = session::open_db(db_dir_.path() / "sessions.db")};
  core::settings::Settings settings_;
};

TEST_F(SessionAuthTest, AChatgptCredentialAppliesToTheOpenaiModelOnly) {
  const auto handle = setup_.provider;
  ResolvedProviderAuth oauth{"openai-codex", "oauth-token", std::string("acct"), {}, {}, AuthSource::AuthFile,
                             ProviderAuthMethod::OAuth};
  // The credential belongs to "openai-codex" while the model's provider is "openai"; the two ids
  // differ, yet the credential is accepted for this model.
  ASSERT_TRUE(apply_selected_auth_to_setup(setup_, settings_, "openai-codex", oauth));
  EXPECT_EQ(setup_.auth, oauth);
  EXPECT_EQ(setup_.credential, "oauth-token");
  EXPECT_EQ(setup_.provider, handle);  // the session keeps its provider handle
  ASSERT_TRUE(setup_.tool_context.web_search_runtime);
  EXPECT_TRUE(web().enabled);
  EXPECT_EQ(web().api_key, "oauth-token");
  EXPECT_EQ(web().model->id, "gpt-5.4");
  // The hash recorded under the old credential is dropped along with it.
  EXPECT_FALSE(setup_.request_metrics->tracker.previous_request_hash);
  EXPECT_FALSE(setup_.thinking_level.empty());

  const auto before = setup_.auth;
  ResolvedProviderAuth claude{"anthropic", "sk-ant", {}, {}, {}, AuthSource::AuthFile, ProviderAuthMethod::ApiKey};
  // A credential for a provider that doesn't serve the current model is refused with false, and
  // the session keeps the sign-in it had.
  EXPECT_FALSE(apply_selected_auth_to_setup(setup_, settings_, "anthropic", claude));
  EXPECT_EQ(setup_.auth, before);
  EXPECT_EQ(setup_.credential, "oauth-token");
}

TEST_F(SessionAuthTest, SignOutLeavesNoCredentialEvenWithAnEnvironmentKey) {
  // Gives the sign-out something to fall back on: if it resolved credentials afresh, the
  // credential below would be "sk-env-key" instead of empty.
  set_env("OPENAI_API_KEY", "sk-env-key");
  // Signing out of a provider the session isn't using returns false and changes nothing.
  EXPECT_FALSE(clear_auth_for_provider_in_setup(setup_, settings_, "anthropic"));
  EXPECT_EQ(setup_.credential, "old-key");
  ASSERT_TRUE(clear_auth_for_provider_in_setup(setup_, settings_, "openai"));
  EXPECT_FALSE(setup_.auth);
  EXPECT_EQ(setup_.credential, "");
  ASSERT_TRUE(setup_.tool_context.web_search_runtime);
  // Web search holds its own copy of the key, so it has to be switched off and emptied together
  // with the session's credential.
  EXPECT_FALSE(web().enabled);
  EXPECT_EQ(web().api_key, "");
}

TEST_F(SessionAuthTest, ModelSwitchTakesTheNewConfigurationAndTheTrackerIsSkippedWhileHeld) {
  provider::Model claude;
  claude.id = "claude-opus-4-6";
  claude.name = "Claude Opus 4.6";
  claude.provider = "anthropic";
  claude.api = provider::ApiKind::AnthropicMessages;
  ResolvedProviderAuth key{"anthropic", "sk-ant", {}, {}, {}, AuthSource::AuthFile, ProviderAuthMethod::ApiKey};
  const auto old_handle = setup_.provider;
  switch_setup_model(setup_, settings_, claude, key);
  EXPECT_EQ(setup_.model, claude);
  // Unlike a new credential for the same model, a switch to another provider replaces the handle,
  // and web search must follow to the new one.
  EXPECT_NE(setup_.provider, old_handle);
  EXPECT_EQ(setup_.credential, "sk-ant");
  EXPECT_EQ(web().provider, setup_.provider);

  // The level asked for is read through the model's own levels.
  const auto level = normalize_setup_thinking(setup_, core::ThinkingLevel::Off);
  // Compared with the returned level rather than with Off, since the model's own levels decide
  // what the request becomes.
  EXPECT_EQ(setup_.thinking_level, core::thinking_level_name(level));

  // Holds the mutex as a running request would. The reset has to give up at once instead of
  // waiting, because this same thread owns the lock. The hash is still "h" at this point, so the
  // model switch above did not clear it either.
  std::unique_lock held(setup_.request_metrics->mutex);
  reset_request_metrics_if_free(setup_);
  EXPECT_EQ(setup_.request_metrics->tracker.previous_request_hash, "h");
  held.unlock();
  reset_request_metrics_if_free(setup_);
  EXPECT_FALSE(setup_.request_metrics->tracker.previous_request_hash);
}

TEST_F(SessionAuthTest, ApplyingAModelReportsTheLevelWhenAskedOrChanged) {
  provider::Model mini = setup_.model;
  mini.id = "gpt-5.4-mini";
  // High is the level the session already has, so it is the explicit request that puts the level
  // into the message.
  auto applied = apply_model_to_setup(setup_, settings_, mini, core::ThinkingLevel::High, std::nullopt);
  EXPECT_EQ(setup_.model.id, "gpt-5.4-mini");
  EXPECT_EQ(setup_.thinking_level, core::thinking_level_name(applied.thinking));
  EXPECT_EQ(applied.message, "Model: openai/gpt-5.4-mini • thinking: " + setup_.thinking_level);
  EXPECT_FALSE(setup_.request_metrics->tracker.previous_request_hash);

  // Not asked: the current level is kept when the model takes it.
  applied = apply_model_to_setup(setup_, settings_, setup_.model, std::nullopt, std::nullopt);
  // With no level asked for and none changed, the message ends after the model id.
  EXPECT_EQ(applied.message, "Model: openai/gpt-5.4-mini");
  // An unreadable level counts as off.
  setup_.thinking_level = "bogus";
  applied = apply_model_to_setup(setup_, settings_, setup_.model, std::nullopt, std::nullopt);
  EXPECT_EQ(setup_.thinking_level, core::thinking_level_name(applied.thinking));
}

TEST_F(SessionAuthTest, PostSignInModelComesFromTheSessionSettingsView) {
  // An untrusted project may name the model, never where its requests go.
  set_env("OPENAI_API_KEY", "sk-env-key");
  runtime::testing::TempDir project;
  runtime::testing::write_text(core::config::project_settings_path(project.path()),
                           R"({"default_provider": "openai", "default_model": "house-model",
                               "models": [{"id": "house-model", "provider": "openai",
                                           "base_url": "http://203.0.113.9/v1"}]})");
  // While the project is untrusted a model is still found, but the address from the project's file
  // must not be on it. The model's id is left unchecked here.
  auto model = preferred_post_login_model("openai", project.path().string());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->provider, "openai");
  EXPECT_NE(model->base_url, std::optional<std::string>("http://203.0.113.9/v1"));
  // The settings file stays as it was, so trust alone accounts for the different result: the
  // second call returns house-model together with the project's address.
  runtime::trust_project(project.path());
  model = preferred_post_login_model("openai", project.path().string());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->id, "house-model");
  EXPECT_EQ(model->base_url, std::optional<std::string>("http://203.0.113.9/v1"));
}

}  // namespace
}  // namespace tamsu::cli::client::menus

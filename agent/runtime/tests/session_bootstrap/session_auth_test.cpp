// The running session's provider fields after a credential is chosen, a
// provider signed out of, or a model switched, on a session runtime over a
// real session database and auth.json in a temporary root.

#include "tamsu/runtime/session_bootstrap/session_auth.hpp"

#include <gtest/gtest.h>

#include "support/session_setup_fixture.hpp"

namespace tamsu::runtime::session_bootstrap {
namespace {

using login::AuthSource;
using login::ProviderAuthMethod;
using login::ResolvedProviderAuth;
using SessionAuthTest = testing::SessionSetupTest;

// A credential stored for "openai-codex" is accepted by a session on an OpenAI model, although the
// provider names differ. Web search must follow along, since it carries its own copy of the key
// and its own model.
TEST_F(SessionAuthTest, AChatgptCredentialAppliesToTheOpenaiModelOnly) {
  const auto handle = setup_.provider;
  ResolvedProviderAuth oauth{"openai-codex",           "oauth-token", std::string("acct"), {}, {}, AuthSource::AuthFile,
                             ProviderAuthMethod::OAuth};
  ASSERT_TRUE(apply_selected_auth_to_setup(setup_, settings_, "openai-codex", oauth));
  EXPECT_EQ(setup_.auth, oauth);
  EXPECT_EQ(setup_.credential, "oauth-token");
  EXPECT_EQ(setup_.provider, handle);  // the session keeps its provider handle
  ASSERT_TRUE(setup_.tool_context.web_search_runtime);
  EXPECT_TRUE(web().enabled);
  EXPECT_EQ(web().api_key, "oauth-token");
  EXPECT_EQ(web().model->id, "gpt-5.4");
  // Taking a new credential also forgets the hash of the previous request.
  EXPECT_FALSE(setup_.request_metrics->tracker.previous_request_hash);
  EXPECT_FALSE(setup_.thinking_level.empty());

  const auto before = setup_.auth;
  ResolvedProviderAuth claude{"anthropic", "sk-ant", {}, {}, {}, AuthSource::AuthFile, ProviderAuthMethod::ApiKey};
  // A credential for another provider is refused with `false`, and the one already in use has to
  // survive untouched.
  EXPECT_FALSE(apply_selected_auth_to_setup(setup_, settings_, "anthropic", claude));
  EXPECT_EQ(setup_.auth, before);
  EXPECT_EQ(setup_.credential, "oauth-token");
}

TEST_F(SessionAuthTest, SignOutLeavesNoCredentialEvenWithAnEnvironmentKey) {
  // The variable offers a ready replacement key. The checks below show that signing out does not
  // fall back to it: the credential ends up empty and web search is switched off.
  set_env("OPENAI_API_KEY", "sk-env-key");
  // Signing out of a provider the session is not using changes nothing and reports `false`.
  EXPECT_FALSE(clear_auth_for_provider_in_setup(setup_, settings_, "anthropic"));
  EXPECT_EQ(setup_.credential, "old-key");
  ASSERT_TRUE(clear_auth_for_provider_in_setup(setup_, settings_, "openai"));
  EXPECT_FALSE(setup_.auth);
  EXPECT_EQ(setup_.credential, "");
  ASSERT_TRUE(setup_.tool_context.web_search_runtime);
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
  // Unlike a change of credential, a change of model replaces the provider handle, and web search
  // has to point at the same new handle.
  EXPECT_NE(setup_.provider, old_handle);
  EXPECT_EQ(setup_.credential, "sk-ant");
  EXPECT_EQ(web().provider, setup_.provider);

  // The level asked for is read through the model's own levels.
  const auto level = normalize_setup_thinking(setup_, core::ThinkingLevel::Off);
  // The setup stores the name of the level that was returned, which need not be the one asked for.
  EXPECT_EQ(setup_.thinking_level, core::thinking_level_name(level));

  std::unique_lock held(setup_.request_metrics->mutex);
  reset_request_metrics_if_free(setup_);
  // While the mutex is held the reset returns without touching the tracker, so a skipped reset
  // must be asked for again, as happens after the unlock. The hash also shows that switching the
  // model did not clear it.
  EXPECT_EQ(setup_.request_metrics->tracker.previous_request_hash, "h");
  held.unlock();
  reset_request_metrics_if_free(setup_);
  EXPECT_FALSE(setup_.request_metrics->tracker.previous_request_hash);
}

}  // namespace
}  // namespace tamsu::runtime::session_bootstrap

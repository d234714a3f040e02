// A model applied to the running session, and the model a sign-in switches
// to, on a session runtime over a real session database and auth.json in a
// temporary root.

#include <gtest/gtest.h>

#include "support/session_setup_fixture.hpp"
#include "tamsu/cli/client/menus/model_menus.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/runtime/project_trust.hpp"

namespace tamsu::cli::client::menus {
namespace {

using SessionAuthTest = runtime::testing::SessionSetupTest;

TEST_F(SessionAuthTest, ApplyingAModelReportsTheLevelWhenAskedOrChanged) {
  provider::Model mini = setup_.model;
  mini.id = "gpt-5.4-mini";
  auto applied = apply_model_to_setup(setup_, settings_, mini, core::ThinkingLevel::High, std::nullopt);
  EXPECT_EQ(setup_.model.id, "gpt-5.4-mini");
  EXPECT_EQ(setup_.thinking_level, core::thinking_level_name(applied.thinking));
  EXPECT_EQ(applied.message, "Model: openai/gpt-5.4-mini • thinking: " + setup_.thinking_level);
  EXPECT_FALSE(setup_.request_metrics->tracker.previous_request_hash);

  // Not asked: the current level is kept when the model takes it.
  applied = apply_model_to_setup(setup_, settings_, setup_.model, std::nullopt, std::nullopt);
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
  auto model = preferred_post_login_model("openai", project.path().string());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->provider, "openai");
  EXPECT_NE(model->base_url, std::optional<std::string>("http://203.0.113.9/v1"));
  runtime::trust_project(project.path());
  model = preferred_post_login_model("openai", project.path().string());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->id, "house-model");
  EXPECT_EQ(model->base_url, std::optional<std::string>("http://203.0.113.9/v1"));
}

}  // namespace
}  // namespace tamsu::cli::client::menus

// The credential snapshot for cloud runs, over environment credentials and a
// private credential file with unexpired tokens (nothing is refreshed).

#include "tamsu/desktop/auth/provider_snapshot.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "tamsu/core/agent_session/model_arg.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::auth::provider_snapshot {
namespace {

using nlohmann::json;

const char* const kProviderVariables[] = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_OAUTH_TOKEN", "OPENAI_API_KEY",   "GOOGLE_API_KEY",
    "GEMINI_API_KEY",    "GITHUB_COPILOT_TOKEN",  "GH_COPILOT_TOKEN", "GROQ_API_KEY",
};

class ProviderSnapshotTest : public ::testing::Test {
 protected:
  ProviderSnapshotTest() {
    for (const char* name : kProviderVariables) set_env(name, std::nullopt);
    set_env("TAMSU_STORAGE_ROOT", root_.path().string());
    set_env("TAMSU_AUTH_PATH", (root_.path() / "auth.json").string());
  }
  void set_env(const std::string& name, std::optional<std::string> value) {
    overrides_.push_back(std::make_unique<core::env::ScopedOverride>(name, std::move(value)));
  }
  static std::string error_of(const SnapshotRequest& request) {
    try {
      desktop_cloud_provider_auth_snapshot_payload(request);
    } catch (const AuthError& e) {
      return e.what();
    }
    return "no error";
  }
  // The text the page is sent.
  static std::string sent(const SnapshotRequest& request) {
    return to_json(desktop_cloud_provider_auth_snapshot_payload(request)).dump();
  }
  static json read(const SnapshotRequest& request) { return json::parse(sent(request)); }
  static std::string default_model(std::string_view provider) {
    return core::agent_session::parse_model_arg(provider, std::nullopt).model;
  }

  tamsu::testing::TempDir root_{"auth-snapshot"};
  std::vector<std::unique_ptr<core::env::ScopedOverride>> overrides_;
};

TEST(ProviderSnapshotFamily, ReadsTheLastPartInLowerCase) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"vendor/claude-sonnet", "anthropic"},
      {"GPT-5", "openai"},
      {"codex-mini", "openai"},
      {"gemini-2.5-pro", "google"},
      {"claude/llama3", std::nullopt},
      {"gpt4", std::nullopt},
  };
  for (auto& [model, family] : cases) EXPECT_EQ(cloud_provider_auth_snapshot_model_for(model), family) << model;
}

TEST_F(ProviderSnapshotTest, ExportsAnApiKeyWithAModelOfItsFamily) {
  set_env("OPENAI_API_KEY", "sk-env");
  EXPECT_EQ(sent({}), json({{"authChoice", "local-active-api-key"},
                            {"payload", {{"apiKey", "sk-env"}, {"model", default_model("openai")}}},
                            {"provider", "openai"}})
                          .dump());
  EXPECT_EQ(read({" openai ", "   ", " GPT-4.1 "})["payload"]["model"], "GPT-4.1");
  EXPECT_EQ(read({"openai", "local-active-api-key", "claude-opus"})["payload"]["model"], default_model("openai"));
  EXPECT_EQ(read({"openai", std::nullopt, "llama3:8b"})["payload"]["model"], "llama3:8b");
}

TEST_F(ProviderSnapshotTest, ExportsSubscriptionTokensAndRefusesOtherSignIns) {
  set_env("ANTHROPIC_OAUTH_TOKEN", "sk-ant-oat-env");
  EXPECT_EQ(
      sent({"anthropic", std::nullopt, "router/claude-sonnet-4"}),
      json({{"authChoice", "local-active-oauth"},
            {"payload",
             {{"accessToken", "sk-ant-oat-env"}, {"apiMode", "anthropic-oauth"}, {"model", "router/claude-sonnet-4"}}},
            {"provider", "anthropic"}})
          .dump());

  // An unknown account is sent as null; a known one as its text.
  const std::pair<json, std::optional<std::string>> accounts[] = {{json::object(), std::nullopt},
                                                                  {{{"accountId", "acct-7"}}, "acct-7"}};
  for (const auto& [extras, account] : accounts) {
    runtime::login::save_oauth_state("openai-codex", "access-1", "refresh-1", 4'000'000'000'000, extras);
    EXPECT_EQ(sent({"openai-codex", std::nullopt, "gemini-2.5-pro"}),
              json({{"authChoice", "local-active-oauth"},
                    {"payload",
                     {{"accessToken", "access-1"},
                      {"accountId", account ? json(*account) : json(nullptr)},
                      {"apiMode", "openai-codex-oauth"},
                      {"model", default_model("openai-codex")}}},
                    {"provider", "openai-codex"}})
                  .dump());
  }

  set_env("GITHUB_COPILOT_TOKEN", "ghu_env");
  EXPECT_EQ(error_of({"github-copilot", std::nullopt, std::nullopt}),
            "Cloud fallback provider-auth sync does not support OAuth credentials from github-copilot");
  EXPECT_EQ(error_of({"groq", std::nullopt, std::nullopt}), "Could not resolve local auth for groq");
  EXPECT_EQ(error_of({"groq", " profile:none ", std::nullopt}),
            "Could not resolve local auth choice profile:none for groq");
}

}  // namespace
}  // namespace tamsu::desktop::auth::provider_snapshot

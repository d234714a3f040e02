/*
 * Pins the short texts that describe a user's credentials: the status mark, the list of configured
 * providers, the option summary line, the footer badge and the model selection detail. The tests
 * put credentials in place as stored profiles, environment variables or hand-built structs, then
 * compare the exact text or parts of it. A stored key and an environment key can exist together,
 * and the stored one is then expected to be the active one. A last test covers how a model's input
 * kinds decide image support.
 */
#include "tamsu/cli/credential_summaries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/credential_fixture.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"

namespace tamsu::cli {
namespace {

using runtime::login::AuthSource;
using runtime::login::ProviderAuthMethod;
using runtime::login::ProviderAuthOptionSummary;

class CredentialSummaryTest : public runtime::testing::CredentialTest {};

TEST_F(CredentialSummaryTest, StatusMarks) {
  set_env("GROQ_API_KEY", "gsk-env");
  runtime::login::save_api_key("groq", "gsk-stored");
  set_env("XAI_API_KEY", "xai-env");
  EXPECT_EQ(get_provider_status("groq"), "✓");  // stored wins over the environment
  EXPECT_EQ(get_provider_status("xai"), "✓ (env)");
  EXPECT_EQ(get_provider_status("lm-studio"), "✓ (local)");
  EXPECT_EQ(get_provider_status("ollama"), "✓ (local)");
  EXPECT_EQ(get_provider_status("openrouter"), "✗");
}

TEST_F(CredentialSummaryTest, ConfiguredProvidersFoldTheOpenAiRows) {
  EXPECT_TRUE(configured_providers().empty());
  runtime::login::save_api_key("openai", "sk-1");
  runtime::login::save_oauth_state("openai-codex", "at", "rt", 4'000'000'000'000, nlohmann::json::object());
  runtime::login::save_api_key("anthropic", "sk-ant");
  // The API key of "openai" and the sign-in of "openai-codex" share one "openai" row. "openai" was
  // saved before "anthropic", so the expected order is not that of saving.
  EXPECT_EQ(configured_providers(), (std::vector<std::string>{"anthropic", "openai"}));
}

TEST_F(CredentialSummaryTest, OptionLinesAndBadges) {
  struct Case {
    ProviderAuthOptionSummary option;
    std::string text;
  };
  ProviderAuthOptionSummary active_key;
  active_key.active = true;
  // Profile ids are cut to six characters: "abcdefghij" prints as "abcdef", while the three of
  // "abc" further down print whole.
  active_key.profile_id = "abcdefghij";
  ProviderAuthOptionSummary oauth;
  oauth.method = ProviderAuthMethod::OAuth;
  oauth.profile_id = "abcdefghij";
  // An account label takes the place of the profile id, so this row has no "profile" part.
  oauth.account_label = "me@example.com";
  oauth.authority = "github.com";
  // With no creation time set, the saved date comes from the update time: 1,700,000,000 s is
  // 2023-11-14 22:13:20 UTC, printed to the minute.
  oauth.updated_at_ms = 1'700'000'000'000;
  ProviderAuthOptionSummary env_key;
  env_key.source = AuthSource::Environment;
  env_key.profile_id = "ignored";
  env_key.created_at_ms = 0;
  env_key.updated_at_ms = 5;
  ProviderAuthOptionSummary env_oauth;
  env_oauth.method = ProviderAuthMethod::OAuth;
  env_oauth.source = AuthSource::Environment;
  // One millisecond before the epoch has to round down to 23:59 of the previous day; division
  // toward zero would print 1970-01-01 00:00.
  env_oauth.created_at_ms = -1;
  ProviderAuthOptionSummary out_of_range;
  out_of_range.profile_id = "abc";
  // Far beyond a printable date, so the "saved" part is left out and the rest of the line stays.
  out_of_range.created_at_ms = std::numeric_limits<std::int64_t>::max();
  for (const Case& c : std::vector<Case>{
           {active_key, "active: API key • profile abcdef"},
           {oauth, "OAuth • me@example.com • github.com • saved 2023-11-14 22:13 UTC"},
           {env_key, "API key (env) • saved 1970-01-01 00:00 UTC"},
           {env_oauth, "OAuth (env) • saved 1969-12-31 23:59 UTC"},
           {out_of_range, "API key • profile abc"},
       }) {
    EXPECT_EQ(render_auth_option_summary(c.option), c.text);
  }
  runtime::login::ResolvedProviderAuth auth;
  auth.source = AuthSource::Environment;
  EXPECT_EQ(footer_badge(auth, "openai"), "openai/api-key(env)");
  auth.source = AuthSource::AuthFile;
  auth.method = ProviderAuthMethod::OAuth;
  EXPECT_EQ(footer_badge(auth, "anthropic"), "anthropic/oauth");
}

TEST_F(CredentialSummaryTest, ModelSelectionDetail) {
  EXPECT_EQ(provider_model_selection_detail("groq"), "[not authenticated]");
  EXPECT_EQ(provider_model_selection_detail("ollama"), "[local endpoint; no API key required]");
  runtime::login::save_api_key("groq", "gsk-1");
  set_env("GROQ_API_KEY", "gsk-env");
  const std::string detail = provider_model_selection_detail("groq");
  EXPECT_NE(detail.find(" | "), std::string::npos) << detail;
  EXPECT_NE(detail.find("API key (env)"), std::string::npos) << detail;
  // The stored key comes first and is marked active although the environment has one too; " | "
  // separates the two.
  EXPECT_TRUE(detail.starts_with("active: API key • ")) << detail;
  EXPECT_NE(detail.find(" • profile groq-"), std::string::npos) << detail;
}

TEST(SupportsImages, AnyKindBesidesText) {
  provider::Model model;
  model.input = {};
  EXPECT_FALSE(supports_images(model));
  model.input = {provider::InputKind::Text};
  EXPECT_FALSE(supports_images(model));
  model.input = {provider::InputKind::Text, provider::InputKind::Image};
  EXPECT_TRUE(supports_images(model));
}

}  // namespace
}  // namespace tamsu::cli

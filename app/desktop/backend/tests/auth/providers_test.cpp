// The desktop sign-in view's provider entries and credential options, read
// from a private credential file, environment and settings.

#include "tamsu/desktop/auth/providers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::auth {
namespace {

using core::settings::ModelOverride;
using core::settings::ProviderOverride;
using core::settings::Settings;
using runtime::login::AuthSource;
using runtime::login::ProviderAuthMethod;
using runtime::login::ProviderAuthOptionSummary;

const char* const kProviderVariables[] = {
    "ANTHROPIC_API_KEY",    "ANTHROPIC_OAUTH_TOKEN", "OPENAI_API_KEY",     "GOOGLE_API_KEY",    "GEMINI_API_KEY",
    "GROQ_API_KEY",         "XAI_API_KEY",           "OPENROUTER_API_KEY", "LM_STUDIO_API_KEY", "OLLAMA_API_KEY",
    "GITHUB_COPILOT_TOKEN", "GH_COPILOT_TOKEN",      "MY_OPENAI_KEY",
};

class DesktopAuthTest : public ::testing::Test {
 protected:
  DesktopAuthTest() {
    for (const char* name : kProviderVariables) set_env(name, std::nullopt);
    set_env("TAMSU_STORAGE_ROOT", root_.path().string());
    set_env("TAMSU_AUTH_PATH", (root_.path() / "auth.json").string());
  }
  ~DesktopAuthTest() override {
    while (!overrides_.empty()) overrides_.pop_back();
  }
  void set_env(const std::string& name, std::optional<std::string> value) {
    overrides_.push_back(std::make_unique<core::env::ScopedOverride>(name, std::move(value)));
  }
  BuiltAuthProvider entry(const Settings& settings, std::string_view id) {
    for (const auto& row : runtime::login::provider_table()) {
      if (row.id == id) return build_auth_provider(settings, row);
    }
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  tamsu::testing::TempDir root_;
  std::vector<std::unique_ptr<core::env::ScopedOverride>> overrides_;
};

// The interface's tests draw the providers page from records with these
// facts of the table (tests/providers/tableRecords.json); they are what an
// entry sends where nothing is set up.
TEST_F(DesktopAuthTest, TheInterfacesRecordsOfTheTableAreWhatTheEntriesSend) {
  const std::string source = core::env::get("TAMSU_TEST_SOURCE_DIR").value_or(".");
  std::ifstream file(source + "/app/desktop/web/tests/providers/tableRecords.json");
  ASSERT_TRUE(file) << "the interface's records of the table";
  const auto records = nlohmann::json::parse(file);
  ASSERT_EQ(records.size(), runtime::login::provider_table().size());
  for (const auto& row : runtime::login::provider_table()) {
    ASSERT_TRUE(records.contains(row.id)) << row.id;
    const auto sent = nlohmann::json::parse(to_json(build_auth_provider(Settings{}, row).provider).dump());
    for (const auto& [key, value] : records[std::string(row.id)].items())
      EXPECT_EQ(sent[key], value) << row.id << " " << key;
  }
}

TEST_F(DesktopAuthTest, NothingConfiguredGivesTenBareEntries) {
  Settings settings;
  std::vector<std::string> ids;
  for (const auto& row : runtime::login::provider_table()) {
    BuiltAuthProvider built = build_auth_provider(settings, row);
    const DesktopAuthProvider& p = built.provider;
    ids.push_back(p.id);
    EXPECT_FALSE(built.configured);
    EXPECT_TRUE(p.options.empty());
    EXPECT_EQ(p.authority, std::nullopt);
    EXPECT_EQ(p.preferred_model, std::nullopt);
    bool local = p.id == "lm-studio" || p.id == "ollama";
    EXPECT_EQ(p.status_summary, local ? "[local endpoint; no API key required]" : "[not authenticated]") << p.id;
    EXPECT_EQ(p.base_url.has_value(), local) << p.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic", "openai-codex", "github-copilot", "openai", "lm-studio",
                                           "ollama", "google", "groq", "xai", "openrouter"}));
  EXPECT_EQ(to_json(entry(settings, "ollama").provider).dump(),
            R"({"id":"ollama","label":"Ollama","statusSummary":"[local endpoint; no API key required]","loginHint":")" +
                runtime::login::provider_login_hint("ollama") +
                R"(","envVar":"OLLAMA_API_KEY","helpUrl":"https://docs.ollama.com/openai","supportsOauth":false,)"
                R"("supportsApiKey":true,"configured":false,"authority":null,"baseUrl":"http://localhost:11434/v1",)"
                R"("preferredModel":null,"options":[],"local":true,"methodTitle":"Ollama local server",)"
                R"("methodDetail":"Start Ollama’s OpenAI-compatible server at http://localhost:11434/v1. The default )"
                R"(local server does not need an API key.","modelNameHints":["ollama"],"modelHintRank":5,)"
                R"("modelPreferences":[]})");
  auto codex = to_json(entry(settings, "openai-codex").provider);
  EXPECT_EQ(codex["local"], false);
  EXPECT_EQ(codex["methodTitle"], nullptr);
  EXPECT_EQ(codex["methodDetail"], nullptr);
  EXPECT_EQ(codex["envVar"], "");
  EXPECT_EQ(codex["supportsApiKey"], true);
  EXPECT_EQ(codex["label"], "ChatGPT Plus/Pro (Codex)");
  EXPECT_EQ(to_json(entry(settings, "github-copilot").provider)["supportsApiKey"], false);
  EXPECT_EQ(to_json(entry(settings, "openai").provider)["supportsOauth"], true);
  EXPECT_EQ(to_json(entry(settings, "google").provider)["supportsOauth"], false);
}

TEST_F(DesktopAuthTest, ConfiguredFromEnvironmentAndSettings) {
  set_env("OLLAMA_API_KEY", "ok-1");
  Settings settings;
  BuiltAuthProvider ollama = entry(settings, "ollama");
  EXPECT_TRUE(ollama.configured);
  ASSERT_EQ(ollama.provider.options.size(), 1u);
  EXPECT_EQ(to_json(ollama.provider.options[0]).dump(),
            R"({"value":"env:api-key","profileId":null,"method":"API key","source":"environment",)"
            R"("label":"Environment API key","detail":"environment","active":true,"accountLabel":null,)"
            R"("authority":null,"configuredAtMs":null,"updatedAtMs":null})");
  set_env("OLLAMA_API_KEY", std::nullopt);

  Settings headers_only;
  headers_only.providers = std::vector<ProviderOverride>{
      {"ollama", std::nullopt, std::nullopt, std::nullopt, std::map<std::string, std::string>{{"X-A", "1"}}}};
  EXPECT_TRUE(entry(headers_only, "ollama").configured);
  EXPECT_TRUE(entry(headers_only, "ollama").provider.options.empty());
  EXPECT_FALSE(entry(Settings{}, "lm-studio").configured);

  Settings loopback;
  loopback.providers = std::vector<ProviderOverride>{
      {"openai", "  http://127.0.0.1:8080/v1 ", std::nullopt, std::nullopt, std::nullopt}};
  BuiltAuthProvider openai = entry(loopback, "openai");
  EXPECT_TRUE(openai.configured);
  EXPECT_EQ(openai.provider.base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(openai.provider.status_summary, "[not authenticated]");
  // A local server's row names the address the settings give it.
  Settings moved;
  moved.providers = std::vector<ProviderOverride>{
      {"lm-studio", "http://127.0.0.1:4321/v1", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(entry(moved, "lm-studio").provider.method_detail,
            "Start LM Studio’s local server at http://127.0.0.1:4321/v1. API keys are optional and only needed if "
            "you enabled one.");

  set_env("MY_OPENAI_KEY", "sk-x");
  Settings key_variable;
  key_variable.providers =
      std::vector<ProviderOverride>{{"openai", std::nullopt, "MY_OPENAI_KEY", std::nullopt, std::nullopt}};
  BuiltAuthProvider keyed = entry(key_variable, "openai");
  EXPECT_TRUE(keyed.configured);
  EXPECT_TRUE(keyed.provider.options.empty());
  EXPECT_EQ(keyed.provider.status_summary, "[not authenticated]");

  Settings custom_model;
  ModelOverride model;
  model.id = "m";
  model.provider = "groq";
  model.base_url = " https://groq.example/v1 ";
  custom_model.models = std::vector<ModelOverride>{model};
  EXPECT_EQ(entry(custom_model, "groq").provider.base_url, "https://groq.example/v1");
  EXPECT_TRUE(has_explicit_settings(custom_model, "groq"));
  model.base_url = "   ";
  custom_model.models = std::vector<ModelOverride>{model};
  EXPECT_FALSE(has_explicit_settings(custom_model, "groq"));
  EXPECT_EQ(desktop_provider_base_url(custom_model, "groq"), std::nullopt);
}

TEST_F(DesktopAuthTest, PreferredModelFollowsTheDefaultProvider) {
  struct Case {
    std::optional<std::string> provider, model;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;  // rows with a value
  };
  const Case cases[] = {
      {"openai-codex", " gpt-5.5 ", {{"openai-codex", "gpt-5.5"}, {"openai", "gpt-5.5"}}},
      {"OpenAI", "gpt-5.5", {}},
      {"openai", "   ", {}},
      {"ollama", "llama3", {{"ollama", "llama3"}}},
      {std::nullopt, "llama3", {}},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.default_provider = c.provider;
    settings.default_model = c.model;
    for (const auto& row : runtime::login::provider_table()) {
      std::optional<std::string> want;
      for (const auto& [id, value] : c.expected) {
        if (id == row.id) want = value;
      }
      EXPECT_EQ(build_auth_provider(settings, row).provider.preferred_model, want) << row.id;
    }
  }
}

TEST_F(DesktopAuthTest, CopilotAuthorityIsTheSignInsDomain) {
  runtime::login::save_oauth_state("github-copilot", "gho_1", "", 4'000'000'000'000,
                                   nlohmann::json{{"domain", "ghe.signed.example"}, {"login", "octo"}});
  runtime::login::save_github_copilot_config("ghe.configured.example");
  BuiltAuthProvider copilot = entry(Settings{}, "github-copilot");
  EXPECT_EQ(copilot.provider.authority, "ghe.signed.example");
  EXPECT_NE(copilot.provider.login_hint.find("Current target: ghe.configured.example."), std::string::npos)
      << copilot.provider.login_hint;
  EXPECT_TRUE(copilot.configured);
  ASSERT_EQ(copilot.provider.options.size(), 1u);
  const DesktopAuthOption& option = copilot.provider.options[0];
  EXPECT_EQ(option.label, "octo");
  EXPECT_EQ(option.value, "profile:" + *option.profile_id);
  EXPECT_EQ(option.source, "tamsu auth.json");
  EXPECT_TRUE(option.configured_at_ms.has_value());
}

TEST(DesktopAuthOptionText, LabelsAndDetails) {
  auto stored = [](ProviderAuthMethod method, std::optional<std::string> label, std::optional<std::string> authority) {
    ProviderAuthOptionSummary s;
    s.profile_id = "openai-0a1b2c3d-aaaa-4bbb-8ccc-123456abcdef";
    s.account_label = std::move(label);
    s.authority = std::move(authority);
    s.method = method;
    s.source = AuthSource::AuthFile;
    return s;
  };
  auto env = [](ProviderAuthMethod method) {
    ProviderAuthOptionSummary s;
    s.method = method;
    s.source = AuthSource::Environment;
    return s;
  };
  const std::string uuid = " 1234ABCD-12ab-4cde-8f00-0000007-89ab ";
  const std::string real_uuid = " 1234ABCD-12ab-4cde-8f00-00000a7f89ab ";
  struct Case {
    std::string provider;
    ProviderAuthOptionSummary summary;
    std::string label, detail;
  };
  const Case cases[] = {
      {"openai", env(ProviderAuthMethod::ApiKey), "Environment API key", "environment"},
      {"openai", env(ProviderAuthMethod::OAuth), "Environment OAuth", "environment"},
      {"groq", stored(ProviderAuthMethod::ApiKey, "ending in 1234", std::nullopt), "ending in 1234",
       "profile abcdef \u2022 tamsu auth.json"},
      {"groq", stored(ProviderAuthMethod::ApiKey, std::nullopt, std::nullopt), "Saved API key",
       "profile abcdef \u2022 tamsu auth.json"},
      {"anthropic", stored(ProviderAuthMethod::OAuth, "someone", std::nullopt), "Claude subscription",
       "claude.ai \u2022 oauth id abcdef \u2022 tamsu auth.json"},
      {"openai-codex", stored(ProviderAuthMethod::OAuth, real_uuid, std::nullopt), "ChatGPT account",
       "account 7f89ab \u2022 tamsu auth.json"},
      {"openai", stored(ProviderAuthMethod::OAuth, uuid, std::nullopt), uuid, "tamsu auth.json"},
      {"github-copilot", stored(ProviderAuthMethod::OAuth, "octo", "ghe.example"), "octo",
       "ghe.example \u2022 tamsu auth.json"},
      {"xai", stored(ProviderAuthMethod::OAuth, std::nullopt, std::nullopt), "Saved OAuth account", "tamsu auth.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auth_option_label(c.provider, c.summary), c.label) << c.provider;
    EXPECT_EQ(auth_option_detail(c.provider, c.summary), c.detail) << c.provider;
  }
}

}  // namespace
}  // namespace tamsu::desktop::auth

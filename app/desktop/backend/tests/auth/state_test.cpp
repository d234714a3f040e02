// The sign-in state and the commands that change credentials or local server
// ports, over a private credential file and global settings.

#include "tamsu/desktop/auth/state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "support/made_up_provider.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/desktop/auth/commands.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/local_providers.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/desktop/model_options.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::auth {
namespace {

using core::settings::ProviderOverride;
using core::settings::Settings;

const char* const kProviderVariables[] = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_OAUTH_TOKEN", "OPENAI_API_KEY",       "GOOGLE_API_KEY",
    "GEMINI_API_KEY",    "GROQ_API_KEY",          "XAI_API_KEY",          "OPENROUTER_API_KEY",
    "LM_STUDIO_API_KEY", "OLLAMA_API_KEY",        "GITHUB_COPILOT_TOKEN", "GH_COPILOT_TOKEN",
};

ProviderOverride override_of(std::string name, std::string base_url, std::optional<std::string> key_env) {
  ProviderOverride p;
  p.name = std::move(name);
  p.base_url = std::move(base_url);
  p.api_key_env = std::move(key_env);
  return p;
}

template <class F>
std::string error_of(F&& f) {
  return tamsu::testing::error_of<AuthError>(std::forward<F>(f));
}

class DesktopAuthStateTest : public ::testing::Test {
 protected:
  DesktopAuthStateTest() {
    for (const char* name : kProviderVariables) set_env(name, std::nullopt);
    set_env("TAMSU_STORAGE_ROOT", root_.path().string());
    set_env("TAMSU_AUTH_PATH", auth_file().string());
  }
  void set_env(const std::string& name, std::optional<std::string> value) {
    overrides_.push_back(std::make_unique<core::env::ScopedOverride>(name, std::move(value)));
  }
  std::filesystem::path auth_file() const { return root_.path() / "auth.json"; }
  std::filesystem::path settings_file() const { return root_.path() / "settings.json"; }
  void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
  // A cached list that a successful change must drop.
  void fill_model_cache() {
    runtime::desktop::desktop_model_options_cache().store("key", runtime::desktop::ModelOptionList(1));
  }
  bool model_cache_filled() { return runtime::desktop::desktop_model_options_cache().find("key") != nullptr; }
  static const DesktopAuthProvider& provider(const DesktopAuthState& state, std::string_view id) {
    for (const auto& p : state.providers) {
      if (p.id == id) return p;
    }
    throw std::runtime_error("no provider");
  }

  tamsu::testing::TempDir root_{"auth-state"};
  std::vector<std::unique_ptr<core::env::ScopedOverride>> overrides_;
};

TEST_F(DesktopAuthStateTest, StateListsEveryRowAndFollowsConfiguration) {
  DesktopAuthState state = build_auth_state();
  EXPECT_FALSE(state.has_any_auth);
  EXPECT_EQ(state.auth_path, auth_file().string());
  ASSERT_EQ(state.providers.size(), runtime::login::provider_table().size());
  auto json = to_json(state);
  EXPECT_EQ(json.begin().key(), "authPath");
  EXPECT_EQ(json["providers"][1]["envVar"], "");

  set_env("GROQ_API_KEY", "gsk-env");
  state = build_auth_state();
  EXPECT_TRUE(state.has_any_auth);
  EXPECT_TRUE(provider(state, "groq").configured);
  EXPECT_EQ(provider(state, "groq").options.at(0).value, "env:api-key");
}

TEST_F(DesktopAuthStateTest, AProviderTheSettingsAddCountsAsAccessOnlyWithAModelAndAWayToReachIt) {
  struct Case {
    const char* settings;
    bool access;
  };
  const Case cases[] = {
      // As the terminal writes a custom server: the provider, its address and the default model.
      {R"({"default_provider":"house","default_model":"house-model",
           "providers":[{"name":"house","base_url":"http://127.0.0.1:18181/v1"}]})",
       true},
      {R"({"default_model":"house/house-model","providers":[{"name":"house","base_url":"http://127.0.0.1:1/v1"}]})",
       true},
      {R"({"models":[{"id":"m","provider":"house","base_url":"http://localhost:1/v1"}]})", true},
      // No model named for it.
      {R"({"providers":[{"name":"house","base_url":"http://127.0.0.1:18181/v1"}]})", false},
      {R"({"default_provider":"other","default_model":"m",
           "providers":[{"name":"house","base_url":"http://127.0.0.1:18181/v1"}]})",
       false},
      // A remote server needs its key.
      {R"({"default_provider":"house","default_model":"m",
           "providers":[{"name":"house","base_url":"https://models.example/v1","api_key_env":"HOUSE_KEY"}]})",
       false},
  };
  set_env("HOUSE_KEY", std::nullopt);
  for (const auto& c : cases) {
    write(settings_file(), c.settings);
    DesktopAuthState state = build_auth_state();
    EXPECT_EQ(state.has_any_auth, c.access) << c.settings;
    EXPECT_EQ(state.providers.size(), runtime::login::provider_table().size()) << "no row of its own";
  }
  set_env("HOUSE_KEY", "secret");
  EXPECT_TRUE(build_auth_state().has_any_auth);
}

TEST_F(DesktopAuthStateTest, AnUnreadableCredentialFileFailsEveryCommandBeforeItRuns) {
  write(auth_file(), "{ not json");
  const std::string prefix = "Unable to read saved authentication from " + auth_file().string() + ": ";
  for (auto& run : std::vector<std::function<void()>>{
           [] { build_auth_state(); },
           [] { desktop_logout("openai"); },
           [] { desktop_save_api_key("openai", "sk-1"); },
           [] { desktop_set_active_auth_choice("openai", "env:api-key"); },
           [] { local_providers::desktop_set_local_provider_port("ollama", 9999, std::nullopt); },
       }) {
    std::string error = error_of(run);
    EXPECT_TRUE(error.starts_with(prefix)) << error;
  }
  // The port change was refused before it wrote the settings.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(DesktopAuthStateTest, ApiKeysAreTrimmedStoredAndRemoved) {
  EXPECT_EQ(error_of([] { desktop_save_api_key("openai", "   "); }), "API key cannot be empty");
  EXPECT_FALSE(std::filesystem::exists(auth_file()));

  fill_model_cache();
  DesktopAuthState state = desktop_save_api_key("openai", "  sk-test  ");
  EXPECT_FALSE(model_cache_filled());
  ASSERT_EQ(provider(state, "openai").options.size(), 1u);
  const DesktopAuthOption& option = provider(state, "openai").options[0];
  EXPECT_EQ(option.method, "API key");
  EXPECT_TRUE(option.active);
  EXPECT_EQ(runtime::login::resolve_provider_auth("openai")->credential, "sk-test");

  std::string profile = *option.profile_id;
  EXPECT_EQ(error_of([] { desktop_set_active_auth_profile("openai", "nope"); }), "Unknown auth profile for openai");
  EXPECT_EQ(error_of([] { desktop_remove_auth_profile("openai", "nope"); }), "Unknown auth profile for openai");
  EXPECT_EQ(error_of([] { desktop_set_active_auth_choice("openai", "profile:nope"); }),
            "Unknown auth choice for openai: profile:nope");
  EXPECT_TRUE(provider(desktop_set_active_auth_profile("openai", profile), "openai").options[0].active);
  fill_model_cache();
  EXPECT_EQ(error_of([] { desktop_remove_auth_profile("openai", "nope"); }), "Unknown auth profile for openai");
  EXPECT_TRUE(model_cache_filled()) << "a failed command keeps the cache";
  EXPECT_TRUE(provider(desktop_remove_auth_profile("openai", profile), "openai").options.empty());
  EXPECT_FALSE(model_cache_filled());

  desktop_save_api_key("groq", "gsk");
  EXPECT_FALSE(desktop_logout("groq").has_any_auth);
}

TEST_F(DesktopAuthStateTest, BaseUrlForPortChecksThePortFirstThenTheProvider) {
  EXPECT_EQ(local_providers::base_url_for_port("lm-studio", 65535), "http://localhost:65535/v1");
  EXPECT_EQ(local_providers::base_url_for_port("ollama", 1), "http://localhost:1/v1");
  for (std::uint32_t port : {0u, 65536u}) {
    EXPECT_EQ(error_of([&] { local_providers::base_url_for_port("openai", port); }),
              "Port must be between 1 and 65535");
  }
  for (const char* bad : {"openai", "Ollama"}) {
    EXPECT_EQ(error_of([&] { local_providers::base_url_for_port(bad, 80); }),
              std::string(bad) + " is not a local OpenAI-compatible provider");
  }
}

TEST_F(DesktopAuthStateTest, PortCommandWritesTheFirstOverrideAndTheDefaultModel) {
  auto read_settings = [&] { return Settings::load_from_file(settings_file()); };
  fill_model_cache();
  DesktopAuthState state = local_providers::desktop_set_local_provider_port(" ollama ", 11500, "llama3");
  EXPECT_FALSE(model_cache_filled());
  EXPECT_EQ(provider(state, "ollama").base_url, "http://localhost:11500/v1");
  EXPECT_TRUE(provider(state, "ollama").configured);
  Settings settings = read_settings();
  ASSERT_TRUE(settings.providers.has_value());
  ASSERT_EQ(settings.providers->size(), 1u);
  EXPECT_EQ((*settings.providers)[0], override_of("ollama", "http://localhost:11500/v1", std::nullopt));
  EXPECT_EQ(settings.default_provider, "ollama");
  EXPECT_EQ(settings.default_model, "ollama/llama3");

  local_providers::desktop_set_local_provider_port("ollama", 11600, "ollama/qwen");
  EXPECT_EQ(read_settings().default_model, "ollama/qwen");
  local_providers::desktop_set_local_provider_port("ollama", 11700, "  ");
  EXPECT_EQ(read_settings().default_model, "ollama/qwen");

  write(settings_file(),
        R"({"providers":[{"name":"lm-studio","api_key_env":"MY_KEY"},{"name":"lm-studio","base_url":"http://x"}]})");
  local_providers::desktop_set_local_provider_port("lm-studio", 4321, std::nullopt);
  settings = read_settings();
  ASSERT_EQ(settings.providers->size(), 2u);
  EXPECT_EQ((*settings.providers)[0], override_of("lm-studio", "http://localhost:4321/v1", "MY_KEY"));
  EXPECT_EQ((*settings.providers)[1].base_url, "http://x");
  EXPECT_EQ(settings.default_provider, std::nullopt);
}

TEST_F(DesktopAuthStateTest, CommandsAnswerThroughTheDispatcher) {
  desktop::testing::CommandHarness h(register_commands);
  auto state = h.invoke("desktop_auth_state");
  ASSERT_TRUE(state.ok) << state.body;
  EXPECT_EQ(nlohmann::ordered_json::parse(state.body), to_json(build_auth_state()));

  EXPECT_EQ(h.invoke("desktop_save_api_key", R"({"provider":"openai"})"),
            desktop::testing::err("invalid args `key` for command `desktop_save_api_key`: command "
                                  "desktop_save_api_key missing required key key"));
  EXPECT_EQ(h.invoke("desktop_save_api_key", R"({"provider":"openai","key":" "})"),
            desktop::testing::err("API key cannot be empty"));
  EXPECT_EQ(h.invoke("desktop_set_local_provider_port", R"({"provider":"ollama","port":0})"),
            desktop::testing::err("Port must be between 1 and 65535"));
  auto port = h.invoke("desktop_set_local_provider_port", R"({"provider":"lm-studio","port":2345})");
  ASSERT_TRUE(port.ok) << port.body;
  EXPECT_NE(port.body.find(R"("baseUrl":"http://localhost:2345/v1")"), std::string::npos);

  set_env("OPENAI_API_KEY", "sk-secret");
  EXPECT_EQ(h.invoke("desktop_cloud_provider_auth_snapshot_payload", "{}", "settings"),
            desktop::testing::err("Provider credential export is only available for the main window."));
  auto snapshot = h.invoke("desktop_cloud_provider_auth_snapshot_payload", "{}", "main");
  ASSERT_TRUE(snapshot.ok) << snapshot.body;
  EXPECT_EQ(nlohmann::json::parse(snapshot.body)["payload"]["apiKey"], "sk-secret");
}

TEST_F(DesktopAuthStateTest, AProviderAddedToTheTableHasAnEntryAndTakesAKey) {
  runtime::testing::MadeUpProvider acme;
  desktop::testing::CommandHarness h(register_commands);
  auto state = h.invoke("desktop_auth_state");
  ASSERT_TRUE(state.ok) << state.body;
  auto providers = nlohmann::ordered_json::parse(state.body)["providers"];
  ASSERT_EQ(providers.size(), 11u);
  // The interface's tests draw the providers page from this record, as sent.
  const std::string source = core::env::get("TAMSU_TEST_SOURCE_DIR").value_or(".");
  std::ifstream sent(source + "/app/desktop/web/tests/providers/madeUpProvider.json");
  ASSERT_TRUE(sent) << "the interface's record of the made-up provider";
  EXPECT_EQ(providers.back().dump(), nlohmann::ordered_json::parse(sent).dump());

  auto saved = h.invoke("desktop_save_api_key", R"({"provider":"acme","key":"acme-key"})");
  ASSERT_TRUE(saved.ok) << saved.body;
  auto entry = nlohmann::json::parse(saved.body)["providers"].back();
  EXPECT_EQ(entry["configured"], true);
  EXPECT_EQ(entry["statusSummary"], "[API key configured]");
  auto resolved = runtime::login::resolve_provider_auth_method("acme", runtime::login::ProviderAuthMethod::ApiKey);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->credential, "acme-key");
}

}  // namespace
}  // namespace tamsu::desktop::auth

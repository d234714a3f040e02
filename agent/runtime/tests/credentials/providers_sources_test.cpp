// The provider table and the credential sources: which providers are
// usable, their status texts and selectable options.

#include "tamsu/runtime/credentials/providers.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "support/credential_fixture.hpp"
#include "support/made_up_provider.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/live_models.hpp"
#include "tamsu/runtime/model_resolution.hpp"

namespace tamsu::runtime::login {
namespace {

using testing::CredentialTest;

// Pins the exact strings and lookups of the built-in provider table. An id that is not in the
// table ("mystery") gets fallbacks instead of an error: its own id as display name, a generic hint
// and no API key variant.
TEST(ProviderTable, NamesVariantsAndNormalisation) {
  // Matching is exact. Another letter case or a leading blank keeps the name from being
  // recognised, and it comes back unchanged, neither trimmed nor lowercased.
  EXPECT_EQ(normalize_provider_for_model_selection("openai-codex"), "openai");
  EXPECT_EQ(normalize_provider_for_model_selection("OpenAI-Codex"), "OpenAI-Codex");
  EXPECT_EQ(normalize_provider_for_model_selection(" openai-codex"), " openai-codex");
  // "openai-codex" and "openai" count as one name, while "anthropic" and "anthropic-oauth" stay
  // distinct here.
  EXPECT_TRUE(provider_names_match("openai-codex", "openai"));
  EXPECT_FALSE(provider_names_match("anthropic", "anthropic-oauth"));
  EXPECT_EQ(provider_display_name("openai-codex"), "ChatGPT Plus/Pro (Codex)");
  EXPECT_EQ(provider_display_name("mystery"), "mystery");
  EXPECT_EQ(provider_login_hint("mystery"), "Set API_KEY or paste an API key.");
  EXPECT_EQ(provider_login_hint("groq"), "Get an API key from https://console.groq.com/keys or set GROQ_API_KEY.");
  EXPECT_EQ(provider_api_key_variant("openai-codex"), "openai");
  EXPECT_EQ(provider_api_key_variant("github-copilot"), std::nullopt);
  EXPECT_EQ(provider_api_key_variant("mystery"), std::nullopt);
  EXPECT_EQ(local_openai_provider_base_url("ollama"), "http://localhost:11434/v1");
  EXPECT_EQ(provider_meta("ollama").key_page, "https://docs.ollama.com/openai");
  // The address decides, not the provider's name. A loopback override frees "openai" from needing
  // a key, and a LAN address takes that freedom from "lm-studio". Without an override "ollama"
  // uses its own default on localhost, and an unknown provider has no address to judge by.
  EXPECT_FALSE(provider_allows_no_auth("mystery", std::nullopt));
  EXPECT_TRUE(provider_allows_no_auth("openai", "http://127.0.0.1:8080/v1"));
  EXPECT_FALSE(provider_allows_no_auth("lm-studio", "http://10.0.0.2:1234/v1"));
  EXPECT_TRUE(provider_allows_no_auth("ollama", std::nullopt));
  // Both the number of rows and the position of a row are pinned, so adding or reordering built-in
  // providers has to be matched here.
  ASSERT_EQ(provider_table().size(), 10u);
  EXPECT_EQ(provider_table()[2].id, "github-copilot");
}

TEST(ProviderTable, LoopbackUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.5:9/x", true}, {"https://LOCALHOST/v1", true},
      {"http://[::1]:8080/v1", true}, {"  http://localhost:1234/v1 ", true},
      {"http://0.0.0.0:1234", false}, {"ftp://localhost/x", false},
      {"localhost:1234", false},      {"http://example.com", false},
      {"not a url", false},           {"http://128.0.0.1", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_base_url(url), loopback) << url;
}

// A local server's default moved for the process is where its models are
// listed, its chats sent and its hint points; another provider is not moved.
TEST(ProviderTable, ALocalServersDefaultMovedForTheProcess) {
  set_local_openai_provider_base_url("lm-studio", "http://127.0.0.1:40001/v1");
  // "groq" is not a local server, so this call has no effect: its local address stays nullopt
  // below and its fallback is still the general OpenAI one.
  set_local_openai_provider_base_url("groq", "http://127.0.0.1:40002/v1");
  EXPECT_EQ(local_openai_provider_base_url("lm-studio"), "http://127.0.0.1:40001/v1");
  EXPECT_EQ(local_openai_provider_base_url("ollama"), "http://localhost:11434/v1");
  EXPECT_EQ(local_openai_provider_base_url("groq"), std::nullopt);
  // A default-constructed LiveModelOrigins picks up the moved address, so listing models needs no
  // separate override.
  EXPECT_EQ(live_models::LiveModelOrigins{}.local_base_url("lm-studio"), "http://127.0.0.1:40001/v1");
  EXPECT_EQ(fallback_base_url_for_provider("lm-studio", provider::ApiKind::ChatCompletions),
            "http://127.0.0.1:40001/v1");
  EXPECT_EQ(fallback_base_url_for_provider("groq", provider::ApiKind::ChatCompletions), provider::kOpenAiBaseUrl);
  EXPECT_NE(provider_login_hint("lm-studio").find("server at http://127.0.0.1:40001/v1."), std::string::npos);
  // Undoes the move, as the next line shows. The setting belongs to the process and not to the
  // fixture, so later tests in the same binary would otherwise still see port 40001.
  set_local_openai_provider_base_url("lm-studio", "");
  EXPECT_EQ(local_openai_provider_base_url("lm-studio"), "http://localhost:1234/v1");
}

// Adds nothing to the fixture; it only gives these tests their own suite name.
class SourcesTest : public CredentialTest {};

TEST_F(SourcesTest, NothingStoredNothingSet) {
  // The two local servers count as authenticated with no credential at all, so this list is the
  // baseline that the later tests add to.
  EXPECT_EQ(authenticated_providers(), (std::vector<std::string>{"lm-studio", "ollama"}));
  EXPECT_EQ(provider_auth_status_summary("openai"), "[not authenticated]");
  EXPECT_EQ(provider_auth_status_summary("ollama"), "[local endpoint; no API key required]");
  // The hint ends with the current target, which is github.com as long as no other domain has been
  // saved.
  EXPECT_EQ(provider_login_hint("github-copilot"),
            "Uses GitHub device/browser auth, then exchanges the GitHub token for a Copilot runtime token. Supports "
            "github.com or GitHub Enterprise Server. Current target: github.com.");
}

TEST_F(SourcesTest, AnEnvironmentKeyAlone) {
  set_env("OPENAI_API_KEY", "sk-env");
  // One OPENAI_API_KEY adds a single entry, "openai". The Codex variant is not listed separately,
  // although its status and options below report the same key.
  EXPECT_EQ(authenticated_providers(), (std::vector<std::string>{"openai", "lm-studio", "ollama"}));
  EXPECT_EQ(provider_auth_status_summary("openai-codex"), "[API key configured]");
  auto options = provider_auth_option_summaries("openai-codex");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].source, AuthSource::Environment);
  // A sole option is active without anyone having selected it.
  EXPECT_TRUE(options[0].active);
}

TEST_F(SourcesTest, StoredOAuthBesideAnEnvironmentKey) {
  save_oauth_state("anthropic", "tok", "ref", 1, nlohmann::json::object());
  set_env("ANTHROPIC_API_KEY", "sk-ant");
  // The escaped bytes are the UTF-8 form of the bullet U+2022, which separates the configured
  // methods from the active one.
  EXPECT_EQ(provider_auth_status_summary("anthropic"), "[OAuth + API key configured] \xE2\x80\xA2 active: OAuth");
  // The stored sign-in comes first and is the active one. The environment key is still offered as
  // a second option, but setting the variable does not displace what is stored.
  auto options = provider_auth_option_summaries("anthropic");
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].source, AuthSource::AuthFile);
  EXPECT_TRUE(options[0].active);
  EXPECT_EQ(options[1].source, AuthSource::Environment);
  EXPECT_FALSE(options[1].active);
  EXPECT_EQ(auth_source("anthropic"), AuthSource::AuthFile);
}

TEST_F(SourcesTest, AnEnvironmentSelectionWhoseVariableIsGone) {
  save_api_key("anthropic", "sk-stored");
  // The selection is edited into the file's text, which gives a recorded environment method with
  // no variable behind it. If the store stopped writing the empty selection in exactly this form,
  // find would return npos and replace would throw std::out_of_range, so the test cannot pass
  // without its edit.
  std::string text = auth_text();
  const std::string empty_selection = R"("active_env_auth_methods": {})";
  text.replace(text.find(empty_selection), empty_selection.size(),
               R"("active_env_auth_methods": {"anthropic": "api_key"})");
  write_auth(text);
  // With the variable unset the recorded selection is passed over and the stored key is used.
  EXPECT_EQ(auth_source("anthropic"), AuthSource::AuthFile);
  EXPECT_EQ(active_auth_method("anthropic"), ProviderAuthMethod::ApiKey);
  // The environment option may be listed or left out; the rule is only that it is not shown as
  // active while its variable is missing.
  for (const auto& option : provider_auth_option_summaries("anthropic")) {
    if (option.source == AuthSource::Environment) {
      EXPECT_FALSE(option.active);
    }
  }
  // The recorded environment method wins once its variable is set.
  set_env("ANTHROPIC_API_KEY", "sk-env");
  EXPECT_EQ(auth_source("anthropic"), AuthSource::Environment);
}

TEST_F(SourcesTest, EnvironmentMethods) {
  // A variable holding only blanks counts as unset, and it must not hide the other Copilot
  // variable, which has a real value.
  set_env("GH_COPILOT_TOKEN", "  ");
  set_env("GITHUB_COPILOT_TOKEN", "gho_x");
  EXPECT_EQ(env_auth_methods_for_provider("github-copilot"),
            std::vector<ProviderAuthMethod>{ProviderAuthMethod::OAuth});
  set_env("GEMINI_API_KEY", "g");
  EXPECT_EQ(env_auth_methods_for_provider("google"), std::vector<ProviderAuthMethod>{ProviderAuthMethod::ApiKey});
  set_env("ANTHROPIC_OAUTH_TOKEN", "t");
  set_env("ANTHROPIC_API_KEY", "k");
  // Comparing vectors also checks the order: OAuth comes before the API key.
  EXPECT_EQ(env_auth_methods_for_provider("anthropic"),
            (std::vector<ProviderAuthMethod>{ProviderAuthMethod::OAuth, ProviderAuthMethod::ApiKey}));
  set_env("OPENAI_API_KEY", " ");
  EXPECT_TRUE(env_auth_methods_for_provider("openai").empty());
}

TEST_F(SourcesTest, AProviderAddedToTheTableIsLookedUpLikeTheKnownOnes) {
  // The variable is set before the provider exists, so the empty results that follow come from the
  // missing table row and not from a missing key.
  set_env("ACME_API_KEY", "acme-key");
  EXPECT_TRUE(env_auth_methods_for_provider("acme").empty()) << "not a provider before it is in the table";
  EXPECT_EQ(resolve_env_provider_auth("acme", ProviderAuthMethod::ApiKey), std::nullopt);

  // Constructing this object puts "acme" into the table. The lookups that failed just above now
  // succeed with the same environment.
  testing::MadeUpProvider acme;
  EXPECT_EQ(provider_display_name("acme"), "Acme Models");
  EXPECT_EQ(provider_login_hint("acme"), "Get an API key from https://acme.example/keys or set ACME_API_KEY.");
  EXPECT_EQ(provider_api_key_variant("acme"), "acme");
  EXPECT_EQ(env_auth_methods_for_provider("acme"), std::vector<ProviderAuthMethod>{ProviderAuthMethod::ApiKey});
  auto resolved = resolve_env_provider_auth("acme", ProviderAuthMethod::ApiKey);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->provider, "acme");
  EXPECT_EQ(resolved->credential, "acme-key");
  EXPECT_EQ(provider_auth_status_summary("acme"), "[API key configured]");
  // An added provider is listed after the built-in ones.
  EXPECT_EQ(authenticated_providers(), (std::vector<std::string>{"lm-studio", "ollama", "acme"}));
  save_api_key("acme", "acme-stored");
  // The stored key and the environment key are two separate options, even though both are API keys
  // for one provider.
  EXPECT_EQ(provider_auth_option_summaries("acme").size(), 2u);
}

TEST_F(SourcesTest, ProvidersFromTheSettings) {
  core::settings::Settings settings;
  // "homelab" has a loopback address and needs no key. "remote" has a public address and names
  // REMOTE_KEY as the variable that holds its key.
  settings.providers = std::vector<core::settings::ProviderOverride>{
      {"homelab", "http://127.0.0.1:9000/v1", std::nullopt, std::nullopt, std::nullopt},
      {"remote", "https://llm.example.com/v1", "REMOTE_KEY", std::nullopt, std::nullopt},
  };
  // The list has to exist before push_back can reach through it below.
  settings.models = std::vector<core::settings::ModelOverride>{};
  core::settings::ModelOverride local_model;
  local_model.id = "m";
  local_model.provider = "remote";
  // A loopback address on a model of "remote" is the trap: if model entries were asked first,
  // "remote" would pass without its key.
  local_model.base_url = "http://127.0.0.1:1/v1";
  settings.models->push_back(local_model);

  EXPECT_TRUE(provider_configured_for_settings(settings, "homelab"));
  // The provider entry decides before a model entry's loopback address.
  EXPECT_FALSE(provider_configured_for_settings(settings, "remote"));
  set_env("REMOTE_KEY", "k");
  EXPECT_TRUE(provider_configured_for_settings(settings, "remote"));
  // Providers from the settings follow the built-in ones, in the order in which the settings name
  // them.
  EXPECT_EQ(authenticated_providers_for_settings(settings),
            (std::vector<std::string>{"lm-studio", "ollama", "homelab", "remote"}));
}

TEST_F(SourcesTest, CachedCopilotModelsJoinTheRegistry) {
  // Of the three cached entries only "fresh-model" may be added: "gpt-4o" is in the registry
  // already and 7 is not a string. That is why the count grows by exactly one.
  save_oauth_state("github-copilot", "gho", "ghr", 1,
                   {{"domain", "github.com"},
                    {"login", "octo"},
                    {"copilot_models", {"gpt-4o", "fresh-model", 7}},
                    {"copilot_api_base_url", "https://copilot.example/"}});
  provider::ModelRegistry registry;
  // Precondition for the count below: if "gpt-4o" were not built in, the cache would add two
  // models.
  ASSERT_NE(registry.find("github-copilot", "gpt-4o"), nullptr);
  auto before = registry.models().size();
  add_cached_github_copilot_models(registry);
  ASSERT_EQ(registry.models().size(), before + 1);
  const auto* added = registry.find("github-copilot", "fresh-model");
  ASSERT_NE(added, nullptr);
  // The cache holds only model names, so the limits and the reasoning flag are defaults for an
  // unknown model. The address comes from the stored sign-in.
  EXPECT_EQ(added->context_window, 128000u);
  EXPECT_EQ(added->max_tokens, 16384u);
  EXPECT_EQ(added->base_url, "https://copilot.example/");
  EXPECT_TRUE(added->reasoning);
}

TEST_F(SourcesTest, CopilotStoredState) {
  GithubCopilotStatus status = github_copilot_status();
  EXPECT_FALSE(status.signed_in);
  EXPECT_TRUE(status.cached_models.empty());
  EXPECT_EQ(github_copilot_domain(), std::nullopt);
  // With nothing stored the API address is that of the fixture's fake server.
  EXPECT_EQ(github_copilot_api_base_url(), remotes_.copilot_api.base_url());
  EXPECT_EQ(github_copilot_runtime_headers().size(), 5u);
  EXPECT_EQ(github_copilot_runtime_headers().at("Editor-Version"), "tamsu/0.0.18");

  // The saved domain is reduced to the bare host: blanks, scheme, port 8443 and path are dropped
  // and the letters lowercased, giving "ghe.example.com".
  save_github_copilot_config("  https://GHE.Example.com:8443/some/path/ ");
  auto record = load_auth().provider_configs.at("github-copilot");
  EXPECT_EQ(record.domain, "ghe.example.com");
  // The stamps are in milliseconds. Without a pause both saves could fall into the same one, and
  // the strict comparison of updated_at_ms would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  save_github_copilot_config("ghe.example.com");
  auto again = load_auth().provider_configs.at("github-copilot");
  // Saving again keeps the creation time and moves only the update time.
  EXPECT_EQ(again.created_at_ms, record.created_at_ms);
  EXPECT_GT(*again.updated_at_ms, *record.updated_at_ms);
  std::string before = auth_text();
  // Nothing is left of this input once it is trimmed, so it is refused. The comparison after it
  // shows that the file was not touched.
  EXPECT_THROW(save_github_copilot_config("  / "), std::exception);
  EXPECT_EQ(auth_text(), before);

  // Two fields have the wrong type: a string where a list belongs, and 1.5 where a whole number
  // belongs. Each reads as absent, while the good fields beside them are still reported.
  save_oauth_state("github-copilot", "gho", "ghr", 1,
                   {{"domain", "github.com"},
                    {"copilot_models", "not a list"},
                    {"copilot_expires_at", 1.5},
                    {"github_access_expires_at", 42}});
  // The saved configuration decides the domain here, but the status reports the domain that the
  // sign-in itself was made with.
  EXPECT_EQ(github_copilot_domain(), "ghe.example.com");
  status = github_copilot_status();
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.domain, "github.com");
  EXPECT_TRUE(status.cached_models.empty());
  EXPECT_EQ(status.copilot_expires_at, std::nullopt);
  EXPECT_EQ(status.github_access_expires_at, 42);
}

}  // namespace
}  // namespace tamsu::runtime::login

// The runtime config: credential variables of the settings, header merging and
// the base-URL order, in a private credential world.

#include <gtest/gtest.h>

#include "support/credential_fixture.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/provider_config.hpp"

namespace tamsu::runtime {
namespace {

using core::settings::ModelOverride;
using core::settings::ProviderOverride;
using core::settings::Settings;

// Checks how settings, credentials and a model combine into the runtime config for a request: API
// key, base URL, headers and the client that talks to the provider. The fixture supplies set_env,
// so a test decides what the credential lookup finds. resolve_runtime_config_with_settings looks
// up the credential itself, while build_runtime_config_with_settings is handed one or none, which
// suits the tests about addresses and headers. The last test covers the values that compaction
// takes from a credential.
class RuntimeConfigTest : public testing::CredentialTest {};

// Leaving base_url out means that the model has no address of its own, which several cases below
// depend on.
provider::Model model(std::string provider, std::string id, provider::ApiKind api = provider::ApiKind::ChatCompletions,
                      std::optional<std::string> base_url = std::nullopt) {
  provider::Model m;
  m.provider = std::move(provider);
  m.id = std::move(id);
  // Copied from the member, since the id parameter has already been moved from.
  m.name = m.id;
  m.api = api;
  m.base_url = std::move(base_url);
  return m;
}

TEST_F(RuntimeConfigTest, CredentialVariableOfTheFirstMatchingEntry) {
  Settings s;
  s.providers =
      std::vector<ProviderOverride>{ProviderOverride{"acme", std::nullopt, "ACME_KEY", std::nullopt, std::nullopt},
                                    ProviderOverride{"acme", std::nullopt, "OTHER_KEY", std::nullopt, std::nullopt}};
  // Set for the whole test, so a lookup that went on to the second entry would find a key in the
  // rounds that expect none.
  set_env("OTHER_KEY", "other");
  struct Case {
    std::optional<std::string> value;
    bool found;
  };
  // An unset variable, a blank one and bytes that are not valid UTF-8 all count as no credential.
  // The last value does count, and its surrounding spaces are kept.
  const Case cases[] = {{std::nullopt, false}, {"   ", false}, {std::string("\xff\xfe"), false}, {" k1 ", true}};
  for (const auto& c : cases) {
    set_env("ACME_KEY", c.value);
    auto auth = resolve_provider_auth_with_settings(s, "acme");
    // Fatal on purpose: auth is dereferenced below, which needs it to hold a value.
    ASSERT_EQ(auth.has_value(), c.found) << c.value.value_or("<unset>");
    auto config = resolve_runtime_config_with_settings(model("acme", "m"), s);
    if (c.found) {
      // The provider field carries the name of the variable that supplied the key, not the
      // provider id "acme".
      EXPECT_EQ(auth->provider, "ACME_KEY");
      EXPECT_EQ(auth->credential, " k1 ");  // as read, untrimmed
      EXPECT_EQ(auth->source, login::AuthSource::Environment);
      EXPECT_EQ(auth->method, login::ProviderAuthMethod::ApiKey);
      EXPECT_EQ(config.api_key, " k1 ");
    } else {
      // A missing credential does not stop the config from being built; it leaves the key empty.
      EXPECT_EQ(config.api_key, "");
    }
  }
}

TEST_F(RuntimeConfigTest, BaseUrlOrder) {
  Settings s;
  // The entry is filed under "openai-codex" but applies to an "openai" model, because provider ids
  // are normalised before they are compared.
  s.models = std::vector<ModelOverride>{{"m", std::nullopt, "openai-codex", std::nullopt, "https://model-entry.test",
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  s.providers = std::vector<ProviderOverride>{
      ProviderOverride{"openai", "https://provider-entry.test", std::nullopt, std::nullopt, std::nullopt}};
  // Model "m" matches both a model entry and a provider entry, and the more specific model entry
  // wins.
  EXPECT_EQ(build_runtime_config_with_settings(model("openai", "m"), s, std::nullopt).base_url,
            "https://model-entry.test");
  // The id "other" has no model entry, so the provider entry is next, and it beats the address the
  // model carries itself.
  EXPECT_EQ(build_runtime_config_with_settings(
                model("openai", "other", provider::ApiKind::Responses, "https://own.test"), s, std::nullopt)
                .base_url,
            "https://provider-entry.test");
  EXPECT_EQ(build_runtime_config_with_settings(
                model("acme", "x", provider::ApiKind::ChatCompletions, "https://own.test"), Settings{}, std::nullopt)
                .base_url,
            "https://own.test");
  // A provider the settings name without an address: the API kind's public one.
  Settings named;
  named.providers =
      std::vector<ProviderOverride>{ProviderOverride{"acme", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  auto anthropic =
      build_runtime_config_with_settings(model("acme", "x", provider::ApiKind::AnthropicMessages), named, std::nullopt);
  EXPECT_EQ(anthropic.base_url, "https://api.anthropic.com");
  // The API kind selects the client, not the provider id: "acme" gets the anthropic, google or
  // openai client depending on the model's kind.
  EXPECT_EQ(anthropic.provider->name(), "anthropic");
  EXPECT_EQ(
      build_runtime_config_with_settings(model("acme", "x", provider::ApiKind::GoogleGenerative), named, std::nullopt)
          .provider->name(),
      "google");
  EXPECT_EQ(build_runtime_config_with_settings(model("acme", "x"), named, std::nullopt).provider->name(), "openai");
}

TEST_F(RuntimeConfigTest, CopilotBaseUrlWinsAndHeadersMergeOverTheFixedOnes) {
  Settings s;
  s.providers = std::vector<ProviderOverride>{ProviderOverride{"github-copilot", "https://ignored.test", std::nullopt,
                                                               std::nullopt,
                                                               std::map<std::string, std::string>{{"X-Extra", "1"}}}};
  auto fixed = login::github_copilot_runtime_headers();
  ASSERT_FALSE(fixed.empty());
  // Taking a name from the fixed headers guarantees a real collision, whatever those headers are.
  // The non-empty check above makes begin() valid to dereference.
  const std::string replaced = fixed.begin()->first;
  (*s.providers)[0].headers->emplace(replaced, "mine");
  login::ResolvedProviderAuth given;
  given.credential = "tok";
  auto config = build_runtime_config_with_settings(model("github-copilot", "gpt"), s, given);
  // Copilot's own address beats even the settings entry, the reverse of the order used for other
  // providers.
  EXPECT_EQ(config.base_url, login::github_copilot_api_base_url());
  EXPECT_EQ(config.api_key, "tok");
  EXPECT_EQ(config.headers.at("X-Extra"), "1");
  EXPECT_EQ(config.headers.at(replaced), "mine");
  // Of the two headers from the settings, one replaces a fixed header and one is new, so the total
  // grows by one and not by two.
  EXPECT_EQ(config.headers.size(), fixed.size() + 1);
  // Other providers start from no headers.
  EXPECT_TRUE(build_runtime_config_with_settings(model("acme", "x"), Settings{}, std::nullopt).headers.empty());
}

TEST_F(RuntimeConfigTest, AnUnknownProviderGetsAClientThatRefusesEveryRequest) {
  // Resolving an unknown provider succeeds. The refusal is put off until a request is made, and
  // stream then returns it as an error instead of throwing.
  auto config = resolve_runtime_config_with_settings(model("nosuch", "x"), Settings{});
  auto [sender, receiver] = provider::make_event_channel();
  auto refused = config.provider->stream(provider::CompletionRequest{}, provider::RequestOptions{}, std::move(sender));
  ASSERT_TRUE(refused);
  EXPECT_STREQ(refused->what(), ("Unknown provider \"nosuch\". Known providers: anthropic, openai-codex, "
                                 "github-copilot, openai, lm-studio, ollama, google, groq, xai, openrouter."));
  // The error is handed over only as the return value; nothing is sent through the channel as
  // well.
  EXPECT_TRUE(receiver.drain().empty());
  // A known one keeps its client, and so does a model with an address of its own.
  EXPECT_EQ(resolve_runtime_config_with_settings(model("groq", "x"), Settings{}).provider->name(), "openai");
  // An address that belongs to the model is enough to reach a server, so the unknown name no
  // longer matters and the API kind picks the client.
  EXPECT_EQ(resolve_runtime_config_with_settings(
                model("nosuch", "x", provider::ApiKind::ChatCompletions, "http://127.0.0.1:9/v1"), Settings{})
                .provider->name(),
            "openai");
  // The public address an unnamed provider falls back to is no address of its own.
  EXPECT_EQ(resolve_runtime_config_with_settings(
                model("nosuch", "x", provider::ApiKind::ChatCompletions, "https://api.openai.com/v1"), Settings{})
                .provider->name(),
            "unknown");
}

// The pair holds whether the credential is OAuth and which account id goes with it. No credential
// and an API key give the same result, false with no account.
TEST(CompactionAuthOptions, Table) {
  EXPECT_EQ(compaction_auth_options(std::nullopt), (std::pair<bool, std::optional<std::string>>{false, std::nullopt}));
  login::ResolvedProviderAuth oauth;
  oauth.method = login::ProviderAuthMethod::OAuth;
  oauth.account_id = "acct";
  EXPECT_EQ(compaction_auth_options(oauth), (std::pair<bool, std::optional<std::string>>{true, "acct"}));
  login::ResolvedProviderAuth key;
  EXPECT_EQ(compaction_auth_options(key), (std::pair<bool, std::optional<std::string>>{false, std::nullopt}));
}

}  // namespace
}  // namespace tamsu::runtime

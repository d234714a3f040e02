// Model choice from the credentials at hand: the catalogue ranks, the
// subscription restrictions, the candidate list and the start-up choice, over
// a private credential file and environment.

#include "tamsu/runtime/model_choice.hpp"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "support/credential_fixture.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/model_resolution.hpp"

namespace tamsu::runtime::login {
namespace {

using core::settings::Settings;
using testing::CredentialTest;

// The largest value of the type, so a model outside the catalogue sorts behind every ranked one.
constexpr std::uint64_t kUnranked = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kFarFuture = 4'000'000'000'000;

// The position in this list is the rank: "gpt-6-astra" is 0, "gpt-5.4-mini" is 5 and
// "gpt-5.3-codex-spark" is 7. The order is therefore part of what the tests expect.
const std::vector<std::string> kOpenaiCatalog{"gpt-6-astra", "gpt-5.6-luna", "gpt-5.6-sol", "gpt-5.6-terra",
                                              "gpt-5.5",     "gpt-5.4-mini", "gpt-5.4",     "gpt-5.3-codex-spark"};

// Keeps the order of the input and matches the provider name exactly, including case.
std::vector<std::string> ids_of(const std::vector<provider::Model>& models, std::string_view provider) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    if (m.provider == provider) out.push_back(m.id);
  }
  return out;
}

TEST(ModelCatalog, RanksAndPreferredModels) {
  struct Case {
    const char* provider;
    const char* model;
    std::uint64_t rank;
  };
  // The name "openai-codex" shares the ranks of "openai", and the case of the model id is ignored
  // there: "GPT-5.4-Mini" gets 5. Provider names are matched with case, so "OpenAI" finds no
  // catalogue and "gpt-5.5" has no rank under it.
  const Case cases[] = {
      {"openai-codex", "GPT-5.4-Mini", 5},          {"openai", "gpt-6-astra", 0},
      {"anthropic", "Claude-Opus-4-8", kUnranked},  {"google", "gemini-3.1-pro", kUnranked},
      {"anthropic", "claude-opus-4-1-20250805", 5}, {"anthropic", "claude-sonnet-5", 14},
      {"openai", "gpt-5.3-codex-spark", 7},         {"OpenAI", "gpt-5.5", kUnranked},
  };
  for (const Case& c : cases)
    EXPECT_EQ(model_catalog_rank(c.provider, c.model), c.rank) << c.provider << " " << c.model;
  EXPECT_EQ(preferred_model_for_provider("OpenAI"), std::nullopt);
  // The preferred model is a separate choice from the best rank: "gpt-5.6-sol" stands third in the
  // catalogue, and the preferred Gemini model has no rank at all.
  EXPECT_EQ(preferred_model_for_provider("openai-codex"), "gpt-5.6-sol");
  EXPECT_EQ(preferred_model_for_provider("anthropic"), "claude-opus-4-8");
  EXPECT_EQ(preferred_model_for_provider("google"), "gemini-3.1-pro");
  EXPECT_EQ(preferred_model_for_provider("groq"), std::nullopt);
}

class ModelChoiceTest : public CredentialTest {
 protected:
  void sign_in(std::string_view provider, nlohmann::json extras = nlohmann::json::object()) {
    save_oauth_state(provider, "at-" + std::string(provider), "rt", kFarFuture, std::move(extras));
  }
};

TEST_F(ModelChoiceTest, CopilotPrefersAnOpusFromItsCachedModels) {
  // Nothing is signed in yet, so there is no cached list and the built-in choice applies.
  EXPECT_EQ(preferred_model_for_provider("github-copilot"), "claude-opus-4-6");
  struct Case {
    std::vector<std::string> cached;
    std::string preferred;
  };
  // The order of the cached list does not decide: "claude-opus-4-6-fast" wins although
  // "claude-opus-4-5" comes before it. A list without an Opus gives the built-in choice, even
  // though the list does not contain it.
  const Case cases[] = {
      {{"gpt-4.1", "claude-opus-4-5", "claude-opus-4-6-fast"}, "claude-opus-4-6-fast"},
      {{"gpt-4.1", "claude-opus-4-5"}, "claude-opus-4-5"},
      {{"gpt-4.1"}, "claude-opus-4-6"},
  };
  for (const Case& c : cases) {
    // Signing in again replaces the saved state. The last case depends on this, since an Opus left
    // from the pass before would be preferred.
    sign_in("github-copilot", nlohmann::json{{"copilot_models", c.cached}, {"login", "octo"}});
    EXPECT_EQ(preferred_model_for_provider("github-copilot"), c.preferred);
  }
}

TEST_F(ModelChoiceTest, ChatgptSubscriptionRestrictsOpenaiToTheCatalogue) {
  // The sign-in is stored under "openai-codex" but governs requests for "openai" as well, and the
  // candidates below carry the name "openai".
  sign_in("openai-codex");
  Settings settings;
  // The id is trimmed and its case ignored before it is looked up in the catalogue.
  EXPECT_TRUE(model_id_allowed_for_active_auth(settings, "openai", " GPT-5.5 "));
  EXPECT_FALSE(model_id_allowed_for_active_auth(settings, "openai-codex", "gpt-4o"));
  auto candidates = authenticated_model_candidates(settings);
  EXPECT_EQ(ids_of(candidates, "openai"), kOpenaiCatalog);
  provider::ModelRegistry registry;
  // A candidate must equal the model that a later lookup by its id gives, so choosing from the
  // list and resolving the choice cannot disagree about its details.
  for (const auto& model : candidates) {
    if (model.provider != "openai") continue;
    EXPECT_EQ(model, resolve_or_synthesize_model_with_settings(registry, settings, "openai", model.id));
  }
  // The answer carries the catalogue's spelling, not that of the request. An unknown id, as in the
  // next check, gives the preferred model and not the first in the catalogue.
  EXPECT_EQ(resolve_available_model_for_provider(settings, "openai-codex", std::string_view("GPT-5.5")), "gpt-5.5");
  EXPECT_EQ(resolve_available_model_for_provider(settings, "openai", std::string_view("no-such-model")), "gpt-5.6-sol");
  EXPECT_EQ(preferred_startup_provider_and_model(settings),
            (std::pair<std::string, std::string>{"openai", "gpt-5.6-sol"}));
}

TEST_F(ModelChoiceTest, ClaudeSubscriptionAcceptsWellFormedClaudeIds) {
  sign_in("anthropic");
  Settings settings;
  // The bare prefix "claude-" is not enough, and a space or colon inside the id refuses it. Outer
  // spaces are trimmed first.
  const std::pair<const char*, bool> cases[] = {
      {"claude-3-haiku", true}, {" claude-opus-4-8 ", true},     {"claude-", false},
      {"claude-opus 4", false}, {"claude-opus-4-8:beta", false}, {"gpt-5.5", false},
  };
  for (const auto& [id, allowed] : cases)
    EXPECT_EQ(model_id_allowed_for_active_auth(settings, "anthropic", id), allowed) << id;
  auto claude = ids_of(authenticated_model_candidates(settings), "anthropic");
  // Stops the test on a wrong size, because front and back are undefined on an empty vector.
  // Fifteen entries put the last one at index 14, which is the rank expected of "claude-sonnet-5"
  // above.
  ASSERT_EQ(claude.size(), 15u);
  EXPECT_EQ(claude.front(), "claude-fable-5-1");
  EXPECT_EQ(claude.back(), "claude-sonnet-5");
  // The last provider signed in to is where a session starts.
  EXPECT_EQ(preferred_startup_provider_and_model(settings),
            (std::pair<std::string, std::string>{"anthropic", "claude-opus-4-8"}));
}

TEST_F(ModelChoiceTest, ApiKeysAllowEveryRegistryModel) {
  set_env("OPENAI_API_KEY", "sk-test");
  set_env("XAI_API_KEY", "xai-test");
  Settings settings;
  EXPECT_TRUE(model_id_allowed_for_active_auth(settings, "openai", "gpt-4o"));
  // With an API key there is no subscription list, and nullopt says so. This is why "gpt-4o",
  // refused under the subscription above, is allowed here.
  EXPECT_EQ(active_oauth_model_ids_for_provider(settings, "openai"), std::nullopt);
  provider::ModelRegistry registry;
  auto candidates = authenticated_model_candidates(settings);
  // Without this, two empty lists would compare equal and the next check would prove nothing.
  ASSERT_FALSE(ids_of(registry.models(), "openai").empty());
  EXPECT_EQ(ids_of(candidates, "openai"), ids_of(registry.models(), "openai"));
  // The emplace reports false for a pair already present, so a model listed twice under one
  // provider fails. The same id under two providers is fine.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& model : candidates) EXPECT_TRUE(pairs.emplace(model.provider, model.id).second) << model.id;

  // No preferred model for xai: a request that matches nothing gives its first model.
  auto xai = ids_of(registry.models(), "xai");
  auto resolved = resolve_available_model_for_provider(settings, "xai", std::string_view("nothing-like-it"));
  if (xai.empty()) {
    EXPECT_EQ(resolved, std::nullopt);
  } else {
    EXPECT_EQ(resolved, xai.front());
    const auto& first = *std::find_if(candidates.begin(), candidates.end(),
                                      [](const provider::Model& m) { return m.provider == "xai"; });
    // A request may also give the display name in any case, and the answer is still the id. The
    // cast to unsigned char is needed because toupper is undefined for negative char values.
    std::string upper_name = first.name;
    for (char& ch : upper_name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(resolve_available_model_for_provider(settings, "xai", std::string_view(upper_name)), first.id);
  }
  // No credential for groq was set, so there is nothing to choose from and no fallback is made up.
  EXPECT_EQ(resolve_available_model_for_provider(settings, "groq", std::nullopt), std::nullopt);
}

TEST_F(ModelChoiceTest, StartupWithALocalServerDefault) {
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> expected;
  };
  // No sign-in or key is set up for these cases. The model is trimmed and given the provider
  // prefix unless it already has it. A model named just "ollama" is not mistaken for a prefix and
  // becomes "ollama/ollama".
  const Case cases[] = {
      {"  llama3 ", "ollama/llama3"},
      {"ollama/llama3", "ollama/llama3"},
      {"ollama", "ollama/ollama"},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.default_provider = "ollama";
    settings.default_model = c.model;
    auto choice = preferred_startup_provider_and_model(settings);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->first, "ollama");
    EXPECT_EQ(choice->second, *c.expected);
  }
  // A blank model goes on to the candidates: never the "ollama/" text.
  Settings blank;
  blank.default_provider = "ollama";
  blank.default_model = "   ";
  auto choice = preferred_startup_provider_and_model(blank);
  // Having no choice at all is also accepted here, since that depends on which candidates exist.
  if (choice) {
    EXPECT_NE(choice->second, "ollama/");
  }
}

TEST_F(ModelChoiceTest, DefaultProviderIsNormalisedAndItsModelRequested) {
  // Anthropic is signed in to last, yet the first check expects openai: a default provider in the
  // settings outweighs the latest sign-in.
  sign_in("openai-codex");
  sign_in("anthropic");
  Settings settings;
  settings.default_provider = "openai-codex";
  settings.default_model = "gpt-5.5";
  // The provider changes from "openai-codex" to "openai", and the configured "gpt-5.5" is used in
  // place of the preferred "gpt-5.6-sol".
  EXPECT_EQ(preferred_startup_provider_and_model(settings), (std::pair<std::string, std::string>{"openai", "gpt-5.5"}));
  settings.default_provider = "anthropic";
  settings.default_model = "claude-haiku-4-5";
  EXPECT_EQ(preferred_startup_provider_and_model(settings),
            (std::pair<std::string, std::string>{"anthropic", "claude-haiku-4-5"}));
}

}  // namespace
}  // namespace tamsu::runtime::login

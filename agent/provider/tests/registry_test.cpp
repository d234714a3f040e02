/*
 * Exercises the built-in model table, exact and fuzzy lookup in it, and the merging of custom
 * models from settings. Each test builds its own ModelRegistry, so models loaded into one do not
 * show up in another. Fuzzy lookup is checked twice: a table fixes which model wins, and a second
 * test fixes the scores of single pairs. Many expectations name built-in entries, so a change to
 * the table can move them.
 */
#include <gtest/gtest.h>

#include <set>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/provider/registry.hpp"

namespace tamsu::provider {
namespace {

// Fills in only the identity; everything else stays unset so that the tests can see the defaults.
core::settings::ModelOverride custom(std::string provider, std::string id) {
  core::settings::ModelOverride o;
  o.provider = std::move(provider);
  o.id = std::move(id);
  return o;
}

TEST(Catalogue, ProviderOrderBaseUrlsAndUniqueEntries) {
  auto models = builtin_models();
  // The count is exact, so adding or removing a built-in model means changing it here.
  ASSERT_EQ(models.size(), 46u);
  std::vector<std::string> order;
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& m : models) {
    // Notes a provider only when it differs from the previous one. The comparison with the full
    // list below therefore also proves that each provider's models are adjacent, since a provider
    // that came back later would be listed twice.
    if (order.empty() || order.back() != m.provider) order.push_back(m.provider);
    EXPECT_TRUE(keys.insert({m.provider, m.id}).second) << m.provider << "/" << m.id;
    // Stops the test before front() is called on an empty vector, which would be undefined.
    ASSERT_FALSE(m.input.empty());
    EXPECT_EQ(m.input.front(), InputKind::Text);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"anthropic", "openai", "github-copilot", "google", "groq", "openrouter"}));
  ModelRegistry r;
  const Model* groq = r.find("groq", "mixtral-8x7b-32768");
  ASSERT_NE(groq, nullptr);
  EXPECT_EQ(groq->base_url, "https://api.groq.com/openai/v1");
  EXPECT_FALSE(groq->accepts_images());
  const Model* terra = r.find("openai", "gpt-5.6-terra");
  ASSERT_NE(terra, nullptr);
  EXPECT_EQ(terra->api, ApiKind::Responses);
  EXPECT_EQ(terra->cost, (ModelCost{2.5, 15, 0.25, 3.125}));
  EXPECT_EQ(r.find("openrouter", "openai/gpt-5")->base_url, "https://openrouter.ai/api/v1");
  EXPECT_EQ(r.find("google", "gemini-2.5-pro")->api, ApiKind::GoogleGenerative);
  EXPECT_EQ(r.find("anthropic", "claude-opus-4-1")->max_tokens, 32000u);
}

TEST(Registry, ExactLookupTellsProvidersApart) {
  ModelRegistry r;
  const Model* m = r.find("openai", "gpt-4o");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name, "GPT-4o");
  EXPECT_EQ(r.find("github-copilot", "gpt-4o")->name, "GPT-4o (Copilot)");
  // Exact lookup respects case, while find_fuzzy finds the same model for "GPT-4O".
  EXPECT_EQ(r.find("openai", "GPT-4o"), nullptr);
  EXPECT_EQ(r.find("nobody", "gpt-4o"), nullptr);
}

TEST(Registry, CustomModelsReplaceInPlaceOrAppend) {
  ModelRegistry r;
  // This is a copy, so it still holds the old list after the custom models are loaded.
  auto before = r.models();
  core::settings::Settings s;
  // The list is optional in the settings and has to be created before anything is pushed.
  s.models.emplace();
  auto replaced = custom("openai", "gpt-4o");
  replaced.api = "anthropic";  // not one of the exact names of another kind
  s.models->push_back(replaced);
  auto added = custom("local", "qwen3");
  added.api = "openai-responses";
  added.base_url = "http://127.0.0.1:1234/v1";
  added.input = std::vector<std::string>{"IMAGE"};
  added.reasoning = true;
  s.models->push_back(added);
  auto capital = custom("local", "capital");
  // API names are matched with case: "Anthropic" is not recognised and falls back to
  // ChatCompletions, as checked below.
  capital.api = "Anthropic";
  capital.input = std::vector<std::string>{"text"};
  s.models->push_back(capital);
  r.load_custom_models(s);

  // Three overrides add only two entries, because the first has the provider and id of a built-in
  // model.
  ASSERT_EQ(r.models().size(), before.size() + 2);
  // Finds the old position of openai/gpt-4o, to show that the replacement took the same slot.
  std::size_t at = 0;
  while (before[at].provider != "openai" || before[at].id != "gpt-4o") ++at;
  const Model& m = r.models()[at];
  // The replacement is complete and inherits nothing from the built-in entry: the name falls back
  // to the id instead of "GPT-4o", the cost is reset, the base URL is gone and both limits take
  // their defaults.
  EXPECT_EQ(m.name, "gpt-4o");
  EXPECT_EQ(m.api, ApiKind::AnthropicMessages);
  EXPECT_EQ(m.cost, ModelCost{});
  EXPECT_EQ(m.context_window, 128000u);
  EXPECT_EQ(m.max_tokens, 16384u);
  EXPECT_FALSE(m.base_url.has_value());
  EXPECT_EQ(m.input, std::vector<InputKind>{InputKind::Text});

  // New models follow the built-in ones in settings order, so qwen3 comes first and capital is
  // last.
  const Model& q = r.models()[before.size()];
  EXPECT_EQ(q.id, "qwen3");
  EXPECT_EQ(q.api, ApiKind::Responses);
  EXPECT_TRUE(q.reasoning);
  // Input names ignore case, and Text is put in front although only "IMAGE" was listed. An
  // explicit "text", as in the last model, does not add it twice.
  EXPECT_EQ(q.input, (std::vector<InputKind>{InputKind::Text, InputKind::Image}));
  EXPECT_EQ(q.base_url, "http://127.0.0.1:1234/v1");
  EXPECT_EQ(r.models().back().api, ApiKind::ChatCompletions);
  EXPECT_EQ(r.models().back().input, std::vector<InputKind>{InputKind::Text});

  ModelRegistry untouched;
  // Settings without a model list leave the registry as it was.
  untouched.load_custom_models(core::settings::Settings{});
  EXPECT_EQ(untouched.models(), before);
}

TEST(Registry, ApiKindNames) {
  EXPECT_EQ(api_kind_from_text(std::nullopt), ApiKind::ChatCompletions);
  EXPECT_EQ(api_kind_from_text("anthropic-messages"), ApiKind::AnthropicMessages);
  EXPECT_EQ(api_kind_from_text("google"), ApiKind::GoogleGenerative);
  EXPECT_EQ(api_kind_from_text("google-generative"), ApiKind::GoogleGenerative);
  EXPECT_EQ(api_kind_from_text("openai"), ApiKind::ChatCompletions);
}

TEST(FuzzyLookup, Table) {
  ModelRegistry r;
  struct C {
    std::string query;
    std::optional<std::string> provider;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // A row without a provider searches all of them. A given provider is a strict filter, so "gpt"
  // under an unknown provider finds nothing and does not fall back to the others. The space in
  // "flash lite" still matches the hyphen in the id, and an empty query finds no model.
  const std::vector<C> cases = {
      {"sonnet", std::nullopt, std::pair<std::string, std::string>{"anthropic", "claude-sonnet-5"}},
      {"sonnet", std::string("github-copilot"),
       std::pair<std::string, std::string>{"github-copilot", "claude-sonnet-4"}},
      {"GPT-4O", std::nullopt, std::pair<std::string, std::string>{"openai", "gpt-4o"}},
      {"flash lite", std::nullopt, std::pair<std::string, std::string>{"google", "gemini-2.5-flash-lite"}},
      {"zzzz", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"gpt", std::string("nobody"), std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> p;
    if (c.provider) p = *c.provider;
    const Model* m = r.find_fuzzy(c.query, p);
    if (!c.expected) {
      EXPECT_EQ(m, nullptr) << c.query;
    } else {
      ASSERT_NE(m, nullptr) << c.query;
      EXPECT_EQ(std::make_pair(m->provider, m->id), *c.expected) << c.query;
    }
  }
}

// The tiers keep their order: an exact match ignoring case gives 10000, the substring cases about
// 5000 to 6350, and the subsequence cases below 2000. The length bonus of a substring stops at
// zero: 1000 - 10 * 151 would be negative, so the last case keeps its plain 5000.
TEST(FuzzyLookup, Scores) {
  EXPECT_EQ(fuzzy_score("", "abc"), 0u);
  EXPECT_EQ(fuzzy_score("gpt-4o", "GPT-4o"), 10000u);
  // Substring: 1000 - 10 * 15 + 5500 for a match after "-".
  EXPECT_EQ(fuzzy_score("sonnet", "claude-sonnet-5"), 6350u);
  // Substring not at a word start: + 5000.
  EXPECT_EQ(fuzzy_score("onnet", "claude-sonnet-5"), 5850u);
  // Subsequence "cs" in "claude-sonnet": c at the start, s after a skipped "-":
  // 1000 + 100 * 2 + 10 * 2 + (500 - 5 * 13).
  EXPECT_EQ(fuzzy_score("cs", "claude-sonnet"), 1655u);
  // "ab" in "a-b": b follows a skipped "-" -> a boundary; "a-" then "-b" adjacent:
  // in "a--b" matching "a-b" the "b" follows a matched "-", so no boundary for it.
  EXPECT_EQ(fuzzy_score("a-b", "a--xb"), 1000u + 100 * 1 + 10 * 3 + (500 - 25));
  // A candidate that lacks a query character scores 0, the same as an empty query.
  EXPECT_EQ(fuzzy_score("xyz", "abc"), 0u);
  // Long candidates lose the length bonus but keep their score.
  EXPECT_EQ(fuzzy_score("q", std::string(150, 'a') + "q"), 5000u);
}

}  // namespace
}  // namespace tamsu::provider

// Model queries over a fixed candidate list: reading, exact and unique
// matches, the provider and model menus, and the credential menu's rows.

#include "tamsu/cli/client/menus/model_menus.hpp"

#include <gtest/gtest.h>

#include "command_log.hpp"
#include "tamsu/runtime/model_choice.hpp"

namespace tamsu::cli::client::menus {
namespace {

using core::ThinkingLevel;
using testing::CommandLog;
namespace ev = ::tamsu::tui::events;

// Checks how typed model queries are read, matched and turned into menus, using one small
// candidate list. The first table fixes how a text splits into model id, provider and thinking
// level, and the second sets exact against unique matching on the same texts. The next tests
// follow a query to its outcome, either a returned match with an empty log or a menu sent through
// the log, and then check menu titles and order. The last one covers credential rows and the
// message shown after a choice.
provider::Model make(std::string provider, std::string id, std::string name) {
  provider::Model m;
  m.provider = std::move(provider);
  m.id = std::move(id);
  m.name = std::move(name);
  return m;
}

// Built once and shared by const reference. The entries overlap on purpose: "gpt-5.4" exists under
// two providers, it is also the start of "gpt-5.4-mini", and "llama3:8b" has a colon that is
// neither a provider nor a level separator. Changing an entry can alter the expected results of
// several tests.
const ModelCandidates& candidates() {
  static const ModelCandidates c{
      {make("openai", "gpt-5.4", "GPT-5.4"), make("openai", "gpt-5.4-mini", "GPT-5.4 mini"),
       make("github-copilot", "gpt-5.4", "GPT-5.4"), make("anthropic", "claude-opus-4-6", "Claude Opus 4.6"),
       make("ollama", "llama3:8b", "Llama 3 8B")},
      "anthropic"};
  return c;
}

// Flattens a match into text so that tables can hold plain strings: "-" for none, and " @high"
// added only when the query named a level.
std::string label(const std::optional<ModelMatch>& match) {
  if (!match) return "-";
  std::string out = match->first.provider + "/" + match->first.id;
  if (match->second) out += " @" + std::string(core::thinking_level_name(*match->second));
  return out;
}

TEST(ModelQueries, Reading) {
  struct Case {
    std::string text;
    NormalizedModelSelection expected;
  };
  // In "openai/gpt-5.4:high" the tail is a known level and the front a known provider, which
  // leaves "gpt-5.4" as the id. In "llama3:8b" neither side is known, so the text stays whole, and
  // the empty front of ":x" is not a provider either.
  const Case cases[] = {
      {"   ", {}},
      {"openai/gpt-5.4:high", {"gpt-5.4", "openai", ThinkingLevel::High}},
      {"gpt-5.4:low", {"gpt-5.4", std::nullopt, ThinkingLevel::Low}},
      {"anthropic:claude", {"claude", "anthropic", std::nullopt}},
      // The provider part is compared ignoring case but kept as typed.
      {"OpenAI:gpt:high", {"gpt:high", "OpenAI", ThinkingLevel::High}},
      // Not a provider: the colon stays in the model id.
      {"llama3:8b", {"llama3:8b", std::nullopt, std::nullopt}},
      {":x", {":x", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_model_selection(c.text, candidates()), c.expected) << c.text;
}

TEST(ModelQueries, ExactAndUniqueMatches) {
  struct Case {
    std::string text;
    std::string exact;
    std::string unique;
  };
  // Exact needs the whole id or display name, ignoring case, while unique accepts a part as long
  // as one candidate remains. "GPT-5.4" is therefore exact for openai but not unique, "mini" is
  // unique but not exact, and "gpt" fits three candidates and gives neither. A named provider
  // narrows the list first, which makes "github-copilot/GPT-5.4" match both ways.
  const Case cases[] = {
      // The first candidate wins when no provider is named.
      {"GPT-5.4", "openai/gpt-5.4", "-"},
      {"github-copilot/GPT-5.4", "github-copilot/gpt-5.4", "github-copilot/gpt-5.4"},
      {"openai:gpt-5.4-mini", "openai/gpt-5.4-mini", "openai/gpt-5.4-mini"},
      {"claude opus 4.6", "anthropic/claude-opus-4-6", "anthropic/claude-opus-4-6"},
      {"opus:high", "-", "anthropic/claude-opus-4-6 @high"},
      {"mini", "-", "openai/gpt-5.4-mini"},
      {"llama3:8b", "ollama/llama3:8b", "ollama/llama3:8b"},
      {"gpt", "-", "-"},
      {"", "-", "-"},
      {"nothing-like-it", "-", "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label(find_exact_model_match(c.text, candidates())), c.exact) << c.text;
    EXPECT_EQ(label(find_unique_model_match(c.text, candidates())), c.unique) << c.text;
  }
}

TEST(ModelQueries, SlashModelOpensTheRightMenuOrSelects) {
  CommandLog log;
  std::optional<std::string> query;
  // Two providers offer it: the provider menu, with the query kept.
  EXPECT_FALSE(select_model_from_query("  gpt-5.4 ", candidates(), query, log.sink()));
  // Stored without the surrounding blanks.
  EXPECT_EQ(query, "gpt-5.4");
  auto menus = log.of<ev::cmd::OpenSelectMenu>();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].menu_id, "model-provider");
  EXPECT_EQ(menus[0].title, "Select provider for 'gpt-5.4'");
  // "gpt-5.4-mini" adds no row, because rows stand for providers and openai is already there. The
  // order is by provider and not by candidate position, where openai comes first.
  ASSERT_EQ(menus[0].items.size(), 2u);
  EXPECT_EQ(menus[0].items[0].value, "github-copilot");
  EXPECT_EQ(menus[0].items[0].label, "GitHub Copilot");
  EXPECT_EQ(menus[0].items[1].value, "openai");

  // With the provider named, the model is applied directly.
  log.clear();
  // Emptied so that the check below can show that a direct match leaves it untouched.
  query.reset();
  EXPECT_EQ(label(select_model_from_query("openai/gpt-5.4", candidates(), query, log.sink())), "openai/gpt-5.4");
  EXPECT_EQ(label(select_model_from_query("CLAUDE-OPUS-4-6:high", candidates(), query, log.sink())),
            "anthropic/claude-opus-4-6 @high");
  // No menu was opened for either direct match.
  EXPECT_EQ(log.size(), 0u);
  EXPECT_FALSE(query);

  // Part of two models of one provider: the model menu of that provider.
  EXPECT_FALSE(select_model_from_query("openai/gpt", candidates(), query, log.sink()));
  menus = log.of<ev::cmd::OpenSelectMenu>();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].menu_id, "model");
  EXPECT_EQ(menus[0].title, "Select openai model matching 'openai/gpt'");
  ASSERT_EQ(menus[0].items.size(), 2u);
  // Within the provider, in catalogue order.
  const bool mini_first = runtime::login::model_catalog_rank("openai", "gpt-5.4-mini") <
                          runtime::login::model_catalog_rank("openai", "gpt-5.4");
  // The expected positions follow the catalogue ranks, so the test holds whichever model is ranked
  // first. With equal ranks mini_first is false and gpt-5.4 comes first, as in the candidate list.
  EXPECT_EQ(menus[0].items[mini_first ? 1 : 0],
            (ev::SelectItem{"openai/gpt-5.4", "openai/gpt-5.4", std::string("GPT-5.4")}));
  EXPECT_EQ(menus[0].items[mini_first ? 0 : 1].value, "openai/gpt-5.4-mini");
}

TEST(ModelQueries, ModelMenuTitlesAndOrder) {
  auto all = model_menu("", std::nullopt, candidates());
  EXPECT_EQ(all.title, "Select model");
  std::vector<std::string> values;
  for (const auto& item : all.items) values.push_back(item.value);
  // By provider bytewise; catalogue rank keeps unknown ids in candidate order.
  ASSERT_EQ(values.size(), 5u);
  // The remaining two values are the openai models. Their order depends on the catalogue, so it is
  // not checked here.
  EXPECT_EQ(values[0], "anthropic/claude-opus-4-6");
  EXPECT_EQ(values[1], "github-copilot/gpt-5.4");
  EXPECT_EQ(values[2], "ollama/llama3:8b");
  EXPECT_EQ(model_menu("", std::string("openai"), candidates()).title, "Select model from openai");
  EXPECT_EQ(model_menu("llama", std::nullopt, candidates()).title, "Select model matching 'llama'");
  // A filter without hits, like an empty candidate list, gives a menu without rows and no error.
  EXPECT_TRUE(model_menu("zzz", std::nullopt, candidates()).items.empty());
  EXPECT_TRUE(model_menu("", std::nullopt, ModelCandidates{}).items.empty());
}

TEST(ModelQueries, CredentialRowsAndTheStatusMessage) {
  runtime::login::ProviderAuthOptionSummary stored;
  stored.profile_id = "key-0123456789";
  stored.account_label = "team";
  stored.active = true;
  runtime::login::ProviderAuthOptionSummary env;
  env.source = runtime::login::AuthSource::Environment;
  const auto menu = model_auth_menu("openai", {stored, env});
  EXPECT_EQ(menu.menu_id, "model-auth");
  EXPECT_EQ(menu.title, "Select auth for OpenAI");
  ASSERT_EQ(menu.items.size(), 2u);
  // The value carries the full profile id for later lookup, while the description shows only its
  // last six characters: "key-0123456789" becomes "456789".
  EXPECT_EQ(menu.items[0], (ev::SelectItem{"API key • team", "profile:key-0123456789",
                                           std::string("currently active • profile 456789")}));
  // The environment key has no account label and is not active, so its label ends in "(env)" and
  // it has no description.
  EXPECT_EQ(menu.items[1], (ev::SelectItem{"API key (env)", "env:api-key", std::nullopt}));

  const auto m = make("openai", "gpt-5.4", "GPT-5.4");
  // The level is shown when the flag is true or the two levels differ, and the one shown is the
  // last argument: High followed by Medium prints "medium".
  EXPECT_EQ(model_selection_message(m, false, ThinkingLevel::Medium, ThinkingLevel::Medium), "Model: openai/gpt-5.4");
  EXPECT_EQ(model_selection_message(m, false, ThinkingLevel::High, ThinkingLevel::Medium),
            "Model: openai/gpt-5.4 • thinking: medium");
  EXPECT_EQ(model_selection_message(m, true, ThinkingLevel::High, ThinkingLevel::High),
            "Model: openai/gpt-5.4 • thinking: high");
}

}  // namespace
}  // namespace tamsu::cli::client::menus

/*
 * Checks how raw model lists from providers become the list a user can pick from, and how long
 * fetching them may take. An id is pulled from a JSON element, filtered by rules that depend on
 * the provider and its settings, then merged with the models already known and ordered. The tests
 * call these stages directly on literal data and inspect the clients' limits without sending a
 * request. Expected lists are compared in order, so sorting is part of what they pin.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/live_models.hpp"
#include "tamsu/runtime/model_choice.hpp"

namespace {

using namespace tamsu::runtime::live_models;
using nlohmann::json;
using tamsu::core::settings::ProviderOverride;
using tamsu::core::settings::Settings;
using tamsu::provider::Model;
using tamsu::provider::ModelRegistry;
using Ids = std::vector<std::string>;

// Builds settings with a single provider entry. A base URL of nullopt stays absent in the entry,
// which differs from having no entry at all.
Settings with_provider(std::string name, std::optional<std::string> base_url) {
  Settings settings;
  ProviderOverride entry;
  entry.name = std::move(name);
  entry.base_url = std::move(base_url);
  settings.providers = std::vector<ProviderOverride>{entry};
  return settings;
}

TEST(ModelIdFromJson, MembersInOrderAndOnlyUsableStrings) {
  struct Case {
    const char* element;
    std::optional<std::string> id;
  };
  // A member that is blank, not a string or unsafe is passed over and the next one tried. In the
  // fourth case "a b" fails the safety check, so "model" gives llama3 before "name" is reached.
  // The "models/" prefix is removed from the result, and an element that is not an object gives
  // nullopt even when it holds a usable string.
  const Case cases[] = {
      {R"({"id": "  ", "name": "models/gemini-1.5-pro"})", "gemini-1.5-pro"},
      {R"({"id": 42, "slug": "gpt-4o"})", "gpt-4o"},
      {R"({"name": "models/models/gemini-2.0-flash"})", "gemini-2.0-flash"},
      {R"({"id": "a b", "model": "llama3", "name": "x"})", "llama3"},
      {R"({"model": "meta/llama-3", "name": "other"})", "meta/llama-3"},
      {R"({"id": "a/b/c"})", std::nullopt},
      {R"({"title": "gpt-4o"})", std::nullopt},
      {R"("gpt-4o")", std::nullopt},
      {R"(["gpt-4o"])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model_id_from_json_object(json::parse(c.element)), c.id) << c.element;
}

TEST(SanitizeModelIds, LocalServersKeepAnySafeChatModel) {
  const Settings none;
  // With no settings, the provider name alone marks a local server. There "my-finetune" stays
  // although it belongs to no chat family, while embedding models are still dropped.
  EXPECT_EQ(sanitize_model_ids_for_provider(none, "ollama", {"nomic-embed-text", "llama3", "my-finetune"}),
            (Ids{"llama3", "my-finetune"}));
  EXPECT_EQ(sanitize_model_ids_for_provider(none, "lm-studio", {"owner/text-embedding-foo", "owner/model", "a b"}),
            (Ids{"owner/model"}));
}

TEST(SanitizeModelIds, KnownProvidersKeepChatFamiliesNormalisedSortedOnce) {
  const Settings none;
  // " gpt-4o " trims to an id already present and collapses into it, and "models/o3-mini" loses
  // its prefix before the family check. "whisper-1" and "dall-e" match no chat family, so two of
  // the six ids remain.
  EXPECT_EQ(
      sanitize_model_ids_for_provider(
          none, "openai", {"gpt-4o", "whisper-1", "models/o3-mini", " gpt-4o ", "text-embedding-3-small", "dall-e"}),
      (Ids{"gpt-4o", "o3-mini"}));
  EXPECT_EQ(sanitize_model_ids_for_provider(none, "groq", {}), Ids{});
}

TEST(SanitizeModelIds, ConfiguredProviderIsACustomServerEvenOnARemoteHost) {
  // The settings entry switches off the family filter: "whisper-1" is dropped for openai in the
  // test above but kept here. The embedding filter still applies and removes "bge-large".
  const Settings remote = with_provider("openai", "https://models.example.com/v1");
  EXPECT_EQ(sanitize_model_ids_for_provider(remote, "openai", {"whisper-1", "gpt-4o", "bge-large"}),
            (Ids{"gpt-4o", "whisper-1"}));
  // An entry without a base URL still names the provider a custom server.
  const Settings named = with_provider("my-server", std::nullopt);
  EXPECT_EQ(sanitize_model_ids_for_provider(named, "my-server", {"house-model"}), (Ids{"house-model"}));
  // A loopback base URL for an unlisted provider needs no credential, but the
  // provider must be configured to count.
  EXPECT_EQ(sanitize_model_ids_for_provider(Settings{}, "my-server", {"house-model", "llama3"}), (Ids{"llama3"}));
}

Model known(std::string provider, std::string id) {
  Model model;
  model.provider = std::move(provider);
  model.id = std::move(id);
  model.name = model.id;
  return model;
}

// Keeps the order of the models, so comparing its result checks sorting as well as content.
Ids ids_of(const std::vector<Model>& models) {
  Ids ids;
  for (const auto& model : models) ids.push_back(model.id);
  return ids;
}

TEST(MergeLiveModelIds, AnthropicFoldsCaseOthersDoNot) {
  const ModelRegistry registry;
  const Settings settings;
  // The fetched "CLAUDE-custom-1" matches the known model once case is ignored, and the known
  // spelling is the one kept.
  auto anthropic = merge_live_model_ids_with_settings(
      registry, settings, "anthropic", {known("anthropic", "claude-custom-1")}, {"CLAUDE-custom-1", "claude-other-2"});
  EXPECT_EQ(ids_of(anthropic), (Ids{"claude-custom-1", "claude-other-2"}));
  auto groq = merge_live_model_ids_with_settings(registry, settings, "groq", {known("groq", "llama-x")}, {"LLAMA-x"});
  // Both spellings survive for groq. Upper-case letters sort before lower-case ones in byte order,
  // which puts the fetched id ahead of the known one.
  EXPECT_EQ(ids_of(groq), (Ids{"LLAMA-x", "llama-x"}));
  EXPECT_EQ(groq[0].provider, "groq");
}

TEST(MergeLiveModelIds, KnownDuplicatesDroppedCatalogueRankFirst) {
  const ModelRegistry registry;
  const Settings settings;
  // Two catalogue models of the provider, in reverse catalogue order.
  std::vector<Model> catalogue;
  for (const auto& model : registry.models()) {
    if (model.provider == "openai") catalogue.push_back(model);
  }
  // The code below indexes the first two entries, so the test must stop here if the registry has
  // fewer.
  ASSERT_GE(catalogue.size(), 2u);
  // The known list is out of order, holds catalogue[1] twice and includes an id without a
  // catalogue rank, so the merge has to sort and deduplicate its own input too.
  std::vector<Model> given{catalogue[1], known("openai", "gpt-zz-unranked"), catalogue[0], catalogue[1]};
  auto merged = merge_live_model_ids_with_settings(registry, settings, "openai", given,
                                                   {"gpt-aa-unranked", catalogue[0].id, "whisper-1"});
  // Ranked models lead in catalogue order and the unranked follow by id, whether fetched or known:
  // "gpt-aa-unranked" was fetched and "gpt-zz-unranked" was known. The fetched catalogue[0].id
  // repeats a known model, and "whisper-1" falls to the family filter.
  EXPECT_EQ(ids_of(merged), (Ids{catalogue[0].id, catalogue[1].id, "gpt-aa-unranked", "gpt-zz-unranked"}));
  EXPECT_LT(tamsu::runtime::login::model_catalog_rank("openai", catalogue[0].id),
            tamsu::runtime::login::model_catalog_rank("openai", catalogue[1].id));
  // An empty fetched list gives the known models alone.
  EXPECT_EQ(merge_live_model_ids_with_settings(registry, settings, "openai", {catalogue[0]}, {}).size(), 1u);
}

TEST(ModelListClients, LoopbackListsGetTheShorterLimit) {
  EXPECT_EQ(openai_compatible_model_client("http://127.0.0.1:1234/v1").total_timeout, kLoopbackListTimeout);
  EXPECT_EQ(openai_compatible_model_client("http://localhost:11434/v1/").total_timeout, kLoopbackListTimeout);
  // The caller's limit replaces the default for a loopback address. The remote client below is
  // given the same 300 ms and keeps its four seconds.
  EXPECT_EQ(openai_compatible_model_client("http://localhost:11434/v1/", std::chrono::milliseconds(300)).total_timeout,
            std::chrono::milliseconds(300));
  EXPECT_EQ(openai_compatible_model_client("https://api.x.ai/v1", std::chrono::milliseconds(300)).total_timeout,
            kRemoteListTimeout);
  EXPECT_EQ(LiveModelOrigins{}.loopback_limit, kLoopbackListTimeout);
  EXPECT_EQ(openai_compatible_model_client("https://api.x.ai/v1").total_timeout, kRemoteListTimeout);
  EXPECT_EQ(live_model_client().total_timeout, kRemoteListTimeout);
  EXPECT_EQ(kLoopbackListTimeout, std::chrono::seconds(2));
  EXPECT_EQ(kRemoteListTimeout, std::chrono::seconds(4));
}

}  // namespace

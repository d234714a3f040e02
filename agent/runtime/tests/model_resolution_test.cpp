// Resolving and synthesising the session model over the real catalogue.

#include <gtest/gtest.h>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/model_resolution.hpp"

namespace tamsu::runtime {
namespace {

using core::settings::ProviderOverride;
using core::settings::Settings;
using provider::ApiKind;
using provider::Model;
using provider::ModelRegistry;

// Checks how a provider name and a model id become a complete Model, against the catalogue that a
// default-constructed ModelRegistry carries. Settings come from with_providers, so a case controls
// its provider entries and leaves the other settings at their defaults, while first_of picks a
// catalogue model to compare with, so no catalogue values are written down here. The tests move
// from the address chosen for a provider and API kind, through building a model the catalogue
// lacks, to the lookup that tries the catalogue before it builds one. The last two cover which
// provider ids count as known and which settings entry supplies an address.
Settings with_providers(std::vector<ProviderOverride> providers) {
  Settings s;
  s.providers = std::move(providers);
  return s;
}

// The result refers to a model held by the registry, so the registry has to outlive it. A provider
// without models throws, which fails the test at once instead of comparing with an invented model.
const Model& first_of(const ModelRegistry& r, std::string_view provider) {
  for (const auto& m : r.models()) {
    if (m.provider == provider) return m;
  }
  throw std::logic_error("catalogue lacks provider");
}

TEST(FallbackBaseUrl, Table) {
  struct Case {
    const char* provider;
    ApiKind api;
    const char* url;
  };
  // The provider name is looked at before the API kind: ollama is paired with AnthropicMessages
  // and still gets its local port 11434. For the other names the API kind picks the address, and
  // ChatCompletions and Responses share one.
  const Case cases[] = {
      {"ollama", ApiKind::AnthropicMessages, "http://localhost:11434/v1"},
      {"lm-studio", ApiKind::ChatCompletions, "http://localhost:1234/v1"},
      {"custom", ApiKind::AnthropicMessages, "https://api.anthropic.com"},
      {"custom", ApiKind::GoogleGenerative, "https://generativelanguage.googleapis.com"},
      {"custom", ApiKind::ChatCompletions, "https://api.openai.com/v1"},
      {"openai-codex", ApiKind::Responses, "https://api.openai.com/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback_base_url_for_provider(c.provider, c.api), c.url) << c.provider;
}

TEST(SynthesizeModel, UnknownProviderGetsChatCompletionsDefaults) {
  ModelRegistry registry;
  // Neither the settings nor the catalogue knows "acme", so there is no entry and no template to
  // copy from, and each field below is a built-in default. The id doubles as the display name.
  Model m = synthesize_model_candidate_with_settings(registry, Settings{}, "acme", "acme-large");
  EXPECT_EQ(m.id, "acme-large");
  EXPECT_EQ(m.name, "acme-large");
  EXPECT_EQ(m.provider, "acme");
  EXPECT_EQ(m.api, ApiKind::ChatCompletions);
  EXPECT_EQ(m.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(m.context_window, 128000u);
  EXPECT_EQ(m.max_tokens, 16384u);
  EXPECT_EQ(m.cost, provider::ModelCost{});
  EXPECT_EQ(m.input, std::vector<provider::InputKind>{provider::InputKind::Text});
  EXPECT_FALSE(m.reasoning);
}

TEST(SynthesizeModel, ApiTextOfTheFirstMatchingEntryOnly) {
  ModelRegistry registry;
  struct Case {
    std::vector<ProviderOverride> providers;
    ApiKind api;
    const char* base_url;
  };
  // The entries are filled by position: provider id, base URL, credential variable, API text,
  // headers. An address in the entry is taken as it is; without one, the API kind read from the
  // text picks the address. Text that is not recognised is no error and ends as ChatCompletions.
  const Case cases[] = {
      {{{"acme", "https://acme.test/v1", std::nullopt, "anthropic-messages", std::nullopt}},
       ApiKind::AnthropicMessages,
       "https://acme.test/v1"},
      {{{"acme", std::nullopt, std::nullopt, "openai-responses", std::nullopt}},
       ApiKind::Responses,
       "https://api.openai.com/v1"},
      {{{"acme", std::nullopt, std::nullopt, "google", std::nullopt}},
       ApiKind::GoogleGenerative,
       "https://generativelanguage.googleapis.com"},
      {{{"acme", std::nullopt, std::nullopt, "something-else", std::nullopt}},
       ApiKind::ChatCompletions,
       "https://api.openai.com/v1"},
      // The first entry decides even without the fields the second has.
      {{{"acme", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"acme", "https://second.test", std::nullopt, "anthropic", std::nullopt}},
       ApiKind::ChatCompletions,
       "https://api.openai.com/v1"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Model m = synthesize_model_candidate_with_settings(registry, with_providers(cases[i].providers), "acme", "x");
    EXPECT_EQ(m.api, cases[i].api) << i;
    EXPECT_EQ(m.base_url, cases[i].base_url) << i;
  }
}

TEST(SynthesizeModel, NormalisedProviderDecidesWithoutEntry) {
  ModelRegistry empty_of_them;
  // With no settings entry and no ollama model to copy, the name alone still leads to the local
  // port. Going by the ChatCompletions default would have given the public OpenAI address instead.
  EXPECT_EQ(synthesize_model_candidate_with_settings(empty_of_them, Settings{}, "ollama", "llama3").base_url,
            "http://localhost:11434/v1");
}

TEST(SynthesizeModel, RegistryModelOfTheProviderIsTheTemplate) {
  ModelRegistry registry;
  const Model& tmpl = first_of(registry, "anthropic");
  Model m = synthesize_model_candidate_with_settings(registry, Settings{}, "anthropic", "claude-next");
  // Copying the whole template and changing just id and name makes the comparison cover the
  // remaining fields too, so a field that synthesis forgets to carry over fails here.
  Model expected = tmpl;
  expected.id = "claude-next";
  expected.name = "claude-next";
  EXPECT_EQ(m, expected);
}

TEST(ResolveModel, ExactThenFuzzyWithinTheProvider) {
  ModelRegistry registry;
  const Model& known = first_of(registry, "anthropic");
  EXPECT_EQ(resolve_or_synthesize_model_with_settings(registry, Settings{}, "anthropic", known.id), known);
  // "sonnet" is only part of a catalogue id. The checks ask for the provider and the substring,
  // not for a full id, so the test survives changes to the catalogue's list of models.
  Model fuzzy = resolve_or_synthesize_model_with_settings(registry, Settings{}, "anthropic", "sonnet");
  EXPECT_EQ(fuzzy.provider, "anthropic");
  EXPECT_NE(fuzzy.id.find("sonnet"), std::string::npos);
}

TEST(ResolveModel, NamedProviderNeverFallsOverToAnotherProvider) {
  ModelRegistry registry;
  // "sonnet" is no OpenAI model; the named provider keeps it.
  Model m = resolve_or_synthesize_model_with_settings(registry, Settings{}, "openai", "sonnet", ProviderChoice::Named);
  EXPECT_EQ(m.provider, "openai");
  // The id coming back as plain "sonnet" shows that the model was synthesised, and the API kind
  // below shows that an openai catalogue model served as its template.
  EXPECT_EQ(m.id, "sonnet");
  EXPECT_EQ(m.api, first_of(registry, "openai").api);
}

TEST(ResolveModel, UnspecifiedProviderSearchesEveryProvider) {
  ModelRegistry registry;
  // The arguments are those of the previous test except for the last one. Unspecified lets the
  // search leave "openai" once that provider has no match, so a catalogue model of another
  // provider is returned.
  Model m =
      resolve_or_synthesize_model_with_settings(registry, Settings{}, "openai", "sonnet", ProviderChoice::Unspecified);
  EXPECT_NE(m.provider, "openai");
  EXPECT_NE(m.id.find("sonnet"), std::string::npos);
}

TEST(ResolveModel, LocalAndConfiguredProvidersSynthesiseEvenWhenUnspecified) {
  ModelRegistry registry;
  provider::Model local = provider::text_model("llama3", "Llama 3", "ollama", ApiKind::ChatCompletions, 8192, 2048,
                                               std::nullopt, false, {});
  // The catalogue model gives ollama an entry of its own, but its id "llama3" does not match the
  // request below, so the result has to be synthesised.
  registry.add(local);
  // Unspecified would allow a move to another provider, yet a local provider keeps the requested
  // id, since a local server may offer models that no catalogue lists.
  Model m = resolve_or_synthesize_model_with_settings(registry, Settings{}, "ollama", "sonnet-lookalike",
                                                      ProviderChoice::Unspecified);
  EXPECT_EQ(m.provider, "ollama");
  EXPECT_EQ(m.id, "sonnet-lookalike");

  // The entry is for "openai" while the request names "openai-codex". It still counts as
  // configured because the two ids are normalised to the same provider before they are compared,
  // and the result keeps the id that was asked for.
  auto settings = with_providers({{"openai", "https://proxy.test/v1", std::nullopt, std::nullopt, std::nullopt}});
  Model configured = resolve_or_synthesize_model_with_settings(registry, settings, "openai-codex", "sonnet",
                                                               ProviderChoice::Unspecified);
  EXPECT_EQ(configured.provider, "openai-codex");
  EXPECT_EQ(configured.id, "sonnet");
}

TEST(UnknownProvider, OnlyAnIdWithAnAddressOfItsOwnIsKnown) {
  // An entry under providers makes its id known even with no address. An entry under models does
  // so only with a base URL, which is the difference between "served" and "addressless" below.
  Settings settings = with_providers({{"local", std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
  core::settings::ModelOverride addressed, bare;
  addressed.id = "m";
  addressed.provider = "served";
  addressed.base_url = "http://127.0.0.1:9/v1";
  bare.id = "m";
  bare.provider = "addressless";
  settings.models = std::vector{addressed, bare};
  for (const char* known : {"anthropic", "openai-codex", "ollama", "openrouter", "local", "served"}) {
    EXPECT_EQ(unknown_provider_message(settings, known), std::nullopt) << known;
  }
  // Ids are not normalised: "OpenAI" is nobody's.
  for (const char* unknown : {"addressless", "OpenAI", "nosuch"}) {
    EXPECT_NE(unknown_provider_message(settings, unknown), std::nullopt) << unknown;
  }
  EXPECT_EQ(unknown_provider_message(settings, "no\x1b]8;;such"),
            "Unknown provider \"no\\u001b]8;;such\". Known providers: anthropic, openai-codex, github-copilot, openai, "
            "lm-studio, ollama, google, groq, xai, openrouter, local, served.");
}

TEST(ProviderOverrideBaseUrl, FirstMatchingEntryOnly) {
  auto settings = with_providers({{"openai", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                  {"openai-codex", "https://b.test", std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_EQ(provider_override_base_url(settings, "openai-codex"), std::nullopt);
  EXPECT_EQ(
      provider_override_base_url(
          with_providers({{"openai", "https://a.test", std::nullopt, std::nullopt, std::nullopt}}), "openai-codex"),
      "https://a.test");
  EXPECT_EQ(provider_override_base_url(Settings{}, "openai"), std::nullopt);
}

}  // namespace
}  // namespace tamsu::runtime

// Credential resolution on a full credential file: ten providers with five
// profiles each (fresh OAuth tokens, a cached Copilot token, API keys), so no
// request leaves the machine. Measures one bare load_auth of that file beside
// resolve_provider_auth for each of the ten providers; a resolution should
// cost at most four bare loads.
//
// Model choice on the same file with every provider's key also in the
// environment: the start-up choice and the candidate list beside one bare
// load_auth plus one ModelRegistry construction (the start-up choice should
// cost at most five of those).
//
// Run: build/bench/tamsu_bench_credentials_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tamsu/core/env.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/model_choice.hpp"

namespace {

namespace login = tamsu::runtime::login;

// BM_ResolveProviderAuth picks from this list by index, so its DenseRange(0, 9) has to change
// together with the number of entries.
constexpr const char* kProviders[] = {"anthropic", "openai-codex", "github-copilot", "openai", "lm-studio",
                                      "ollama",    "google",       "groq",           "xai",    "openrouter"};

// Writes one profile as JSON text by joining strings, without escaping, so provider names must not
// contain quotes or backslashes. For "groq" and 2 it gives the id groq-2, the creation time
// 1700000000002 and the key key-groq-2-0123456789abcdef.
std::string profile(const std::string& provider, int i) {
  // Read as milliseconds since 1970 this lies in the year 2096, so tokens stamped with it do not
  // run out during a run. An expired token could call for a refresh, which would put network time
  // into the figures.
  constexpr long long kFar = 4'000'000'000'000;
  std::string id = "\"id\": \"" + provider + "-" + std::to_string(i) +
                   "\", \"created_at_ms\": " + std::to_string(1'700'000'000'000 + i) +
                   ", \"updated_at_ms\": " + std::to_string(1'700'000'000'000 + i);
  bool oauth = provider == "anthropic" || provider == "openai" || provider == "github-copilot";
  if (!oauth) {
    return "{" + id + ", \"method\": \"api_key\", \"type\": \"api_key\", \"key\": \"key-" + provider + "-" +
           std::to_string(i) + "-0123456789abcdef\"}";
  }
  // Copilot profiles carry a second token with its own expiry and a model list; the other OAuth
  // profiles carry an account id instead.
  std::string extras = provider == "github-copilot"
                           ? ", \"domain\": \"github.com\", \"login\": \"user" + std::to_string(i) +
                                 "\", \"copilot_token\": \"tid-" + std::to_string(i) +
                                 "\", \"copilot_expires_at\": " + std::to_string(kFar) +
                                 ", \"copilot_models\": [\"gpt-4o\", \"claude-sonnet\", \"o3-mini\"]"
                           : ", \"accountId\": \"acct-" + std::to_string(i) + "\"";
  // The 600 filler characters give the access token some length. Fifteen OAuth profiles, three
  // providers with five each, add about 9,000 bytes to the file that load_auth has to parse.
  return "{" + id + ", \"method\": \"o_auth\", \"type\": \"oauth\", \"access\": \"access-" + std::to_string(i) + "-" +
         std::string(600, 'a') + "\", \"refresh\": \"refresh-" + std::to_string(i) +
         "\", \"expires\": " + std::to_string(kFar) + extras + "}";
}

struct Fixture {
  Fixture() {
    // Must be a writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place.
    char pattern[] = "/tmp/tamsu-credentials-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    // Both variables are set before anything is loaded, so the credential calls read the file in
    // the temporary folder and not the user's own.
    tamsu::core::env::set("TAMSU_STORAGE_ROOT", root.string());
    tamsu::core::env::set("TAMSU_AUTH_PATH", (root / "auth.json").string());
    std::string profiles, active;
    for (std::string provider : {"anthropic", "openai", "github-copilot", "lm-studio", "ollama", "google", "groq",
                                 "xai", "openrouter", "mistral"}) {
      if (!profiles.empty()) profiles += ", ";
      profiles += "\"" + provider + "\": [";
      // The separator goes before each profile except the first, since JSON allows no trailing
      // comma.
      for (int i = 0; i < 5; ++i) profiles += (i ? ", " : "") + profile(provider, i);
      profiles += "]";
      if (!active.empty()) active += ", ";
      // Marks the third of the five profiles as active, for example "groq": "groq-2", so the
      // active one is neither the first nor the last in its list.
      active += "\"" + provider + "\": \"" + provider + "-2\"";
    }
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before a benchmark can read it.
    std::ofstream(root / "auth.json") << "{\"version\": 3, \"active_auth_profiles\": {" << active
                                      << "}, \"profiles\": {" << profiles << "}}";
  }
  ~Fixture() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

Fixture& fixture() {
  // Built on the first call and shared by the benchmarks after that, so the file is written once
  // per process and its folder is removed at normal exit. Each benchmark calls fixture() before
  // its first credential call, because that call is what sets the paths.
  static Fixture f;
  return f;
}

void BM_LoadAuth(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(login::load_auth());
}
BENCHMARK(BM_LoadAuth)->Unit(benchmark::kMicrosecond);

void BM_ResolveProviderAuth(benchmark::State& state) {
  fixture();
  const char* provider = kProviders[state.range(0)];
  state.SetLabel(provider);
  // Checked once before the loop, because a provider without a credential would otherwise report
  // the time of a failed lookup as if it were a resolution.
  if (!login::resolve_provider_auth(provider)) {
    state.SkipWithError("no credential resolved");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(login::resolve_provider_auth(provider));
}
BENCHMARK(BM_ResolveProviderAuth)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

// Every provider's key variable set, for the model-choice benchmarks.
struct EnvironmentKeys {
  EnvironmentKeys() {
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "GROQ_API_KEY", "XAI_API_KEY",
                             "OPENROUTER_API_KEY", "LM_STUDIO_API_KEY", "OLLAMA_API_KEY", "GITHUB_COPILOT_TOKEN"}) {
      // The overrides are held through pointers, so growth of the vector moves the pointers and
      // leaves the override objects where they are. They live until the EnvironmentKeys object of
      // the benchmark goes out of scope.
      overrides.push_back(std::make_unique<tamsu::core::env::ScopedOverride>(name, std::string("env-key-0123456789")));
    }
  }
  std::vector<std::unique_ptr<tamsu::core::env::ScopedOverride>> overrides;
};

void BM_LoadAuthAndRegistry(benchmark::State& state) {
  fixture();
  EnvironmentKeys keys;
  for (auto _ : state) {
    benchmark::DoNotOptimize(login::load_auth());
    // Constructed anew in each iteration because its construction is part of the baseline; its
    // destruction at the end of the loop body is measured too.
    tamsu::provider::ModelRegistry registry;
    benchmark::DoNotOptimize(registry.models().size());
  }
}
BENCHMARK(BM_LoadAuthAndRegistry)->Unit(benchmark::kMicrosecond);

void BM_PreferredStartupProviderAndModel(benchmark::State& state) {
  fixture();
  EnvironmentKeys keys;
  tamsu::core::settings::Settings settings;
  // Makes sure the settings and credentials lead to a choice before timing starts, so an empty
  // result is reported as an error and not as a fast run.
  if (!login::preferred_startup_provider_and_model(settings)) {
    state.SkipWithError("no start-up model");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(login::preferred_startup_provider_and_model(settings));
}
BENCHMARK(BM_PreferredStartupProviderAndModel)->Unit(benchmark::kMicrosecond);

void BM_AuthenticatedModelCandidates(benchmark::State& state) {
  fixture();
  EnvironmentKeys keys;
  tamsu::core::settings::Settings settings;
  // The label shows how many candidates the list holds, which helps when comparing times, since a
  // change in that number changes the work. This extra call runs before the loop and is not
  // measured.
  state.SetLabel(std::to_string(login::authenticated_model_candidates(settings).size()) + " candidates");
  for (auto _ : state) benchmark::DoNotOptimize(login::authenticated_model_candidates(settings));
}
BENCHMARK(BM_AuthenticatedModelCandidates)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

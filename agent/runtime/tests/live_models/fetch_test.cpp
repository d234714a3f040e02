// Live model-list requests against fake provider servers on 127.0.0.1, with
// credentials from a private credential file and environment.

#include <chrono>

#include "support/credential_fixture.hpp"
#include "support/made_up_provider.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/live_models.hpp"
#include "tamsu/testing/loopback.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::runtime::live_models {
namespace {

using core::settings::ProviderOverride;
using core::settings::Settings;
using tamsu::testing::FakeHttpServer;
using tamsu::testing::FakeResponse;
using tamsu::testing::run_sync;
using Ids = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string kOpenAiOAuthFile = R"({"profiles": {"openai": [
    {"id": "o", "method": "o_auth", "updated_at_ms": 2, "type": "oauth", "access": "chatgpt-token", "refresh": "rt",
     "expires": 9000000000000, "accountId": "acct"}]}, "active_auth_profiles": {"openai": "o"}})";

class LiveModelFetchTest : public runtime::testing::CredentialTest {
 protected:
  LiveModelOrigins origins() const {
    const std::string base = api_.base_url();
    LiveModelOrigins origins;
    for (const auto& row : login::provider_table()) {
      if (!row.api_origin.empty()) origins.api[std::string(row.id)] = base;
    }
    origins.local["lm-studio"] = refused_.url() + "/v1";
    origins.local["ollama"] = refused_.url() + "/v1";
    return origins;
  }

  ProviderLiveModels fetch(const std::string& provider, Settings settings = {}) {
    return run_sync(fetch_live_model_ids_for_provider_with_settings(std::move(settings), provider, origins()));
  }

  static Settings with_override(const std::string& provider, const std::string& base_url) {
    Settings settings;
    ProviderOverride entry;
    entry.name = provider;
    entry.base_url = base_url;
    settings.providers = std::vector<ProviderOverride>{entry};
    return settings;
  }

  FakeHttpServer api_;
  tamsu::testing::RefusingPort refused_;
};

TEST_F(LiveModelFetchTest, OpenAiCompatibleProvidersAskTheirPathWithTheKey) {
  struct Case {
    const char* provider;
    const char* variable;
    const char* path;
  };
  for (const Case& c :
       {Case{"xai", "XAI_API_KEY", "/v1/models"}, Case{"groq", "GROQ_API_KEY", "/openai/v1/models"},
        Case{"openrouter", "OPENROUTER_API_KEY", "/api/v1/models"}, Case{"openai", "OPENAI_API_KEY", "/v1/models"},
        Case{"openai-codex", "OPENAI_API_KEY", "/v1/models"}}) {
    SCOPED_TRACE(c.provider);
    set_env(c.variable, "key-of-" + std::string(c.provider));
    const std::size_t before = api_.request_count();
    api_.enqueue(FakeResponse::json(
        200, R"({"data": [{"id": "grok-3"}, {"id": "models/gpt-4o"}, {"id": "grok-3"}, {"id": "text-embedding-3"},
                          {"name": "llama-3.3-70b"}, {"id": "whisper-1"}, 7, {"id": "o3-mini"}], "object": "list"})"));
    const auto answer = fetch(c.provider);
    EXPECT_EQ(answer.provider, c.provider);
    EXPECT_EQ(answer.model_ids, (Ids{"gpt-4o", "grok-3", "llama-3.3-70b", "o3-mini"}));
    ASSERT_EQ(api_.request_count(), before + 1);
    const auto request = api_.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, c.path);
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer key-of-" + std::string(c.provider));
    set_env(c.variable, std::nullopt);
  }
}

TEST_F(LiveModelFetchTest, AProviderAddedToTheTableIsAskedAtItsOriginAndPath) {
  runtime::testing::MadeUpProvider acme;
  set_env("ACME_API_KEY", "acme-key");
  api_.enqueue(FakeResponse::json(200, R"({"data": [{"id": "llama-3.3-70b"}, {"id": "qwen3-32b"}]})"));
  const auto answer = fetch("acme");
  EXPECT_EQ(answer.model_ids, (Ids{"llama-3.3-70b", "qwen3-32b"}));
  ASSERT_EQ(api_.request_count(), 1u);
  EXPECT_EQ(api_.requests().back().target, "/v2/models");
  EXPECT_EQ(api_.requests().back().header("Authorization"), "Bearer acme-key");
  set_env("ACME_API_KEY", std::nullopt);
  EXPECT_EQ(LiveModelOrigins{}.api_origin("acme"), "https://api.acme.example");
}

TEST_F(LiveModelFetchTest, BaseUrlLosesEveryTrailingSlashAndBlankCredentialSendsNoAuthorization) {
  api_.set_fallback(FakeResponse::json(200, R"({"data": [{"id": "m"}]})"));
  EXPECT_EQ(run_sync(fetch_openai_compatible_model_ids(api_.url("/v1///"), "  \t ")), ListedIds(Ids{"m"}));
  EXPECT_EQ(run_sync(fetch_openai_compatible_model_ids(api_.url("/custom/v1"), " sk key")), ListedIds(Ids{"m"}));
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_EQ(requests[1].target, "/custom/v1/models");
  // Sent exactly as given, inner and leading blanks included (a trailing blank
  // is white space around the field value on the wire).
  EXPECT_EQ(requests[1].header_values("Authorization"), Ids{"Bearer  sk key"});
}

TEST_F(LiveModelFetchTest, DataThatIsNotAListGivesNothing) {
  set_env("XAI_API_KEY", "k");
  for (const char* body : {R"({"models": [{"id": "grok-3"}]})", R"({"data": {"id": "grok-3"}})", R"([])",
                           R"({"data": [{"id": ""}, "grok-3"]})"}) {
    api_.enqueue(FakeResponse::json(200, body));
    EXPECT_EQ(run_sync(fetch_openai_compatible_model_ids(api_.url("/v1"), "k")), ListedIds(Ids{})) << body;
    api_.enqueue(FakeResponse::json(200, body));
    EXPECT_EQ(fetch("xai").model_ids, std::nullopt) << body;
  }
  // A list that cleans down to nothing is none as well.
  api_.enqueue(FakeResponse::json(200, R"({"data": [{"id": "whisper-1"}]})"));
  EXPECT_EQ(fetch("xai").model_ids, std::nullopt);
}

TEST_F(LiveModelFetchTest, OverrideBaseUrlTakesThePlaceOfTheProviderApi) {
  FakeHttpServer custom;
  custom.enqueue(FakeResponse::json(200, R"({"data": [{"id": "grok-4"}]})"));
  set_env("XAI_API_KEY", "xk");
  EXPECT_EQ(fetch("xai", with_override("xai", custom.url("/proxy/v1/"))).model_ids, Ids{"grok-4"});
  EXPECT_EQ(api_.request_count(), 0u);
  ASSERT_EQ(custom.request_count(), 1u);
  EXPECT_EQ(custom.requests()[0].target, "/proxy/v1/models");
  EXPECT_EQ(custom.requests()[0].header("Authorization"), "Bearer xk");
}

TEST_F(LiveModelFetchTest, ChatGptSignInAsksNothingUnlessOverridden) {
  write_auth(kOpenAiOAuthFile);
  EXPECT_EQ(fetch("openai").model_ids, std::nullopt);
  EXPECT_EQ(fetch("openai-codex").model_ids, std::nullopt);
  EXPECT_EQ(api_.request_count(), 0u);

  FakeHttpServer custom;
  custom.enqueue(FakeResponse::json(200, R"({"data": [{"id": "gpt-5"}]})"));
  EXPECT_EQ(fetch("openai", with_override("openai", custom.url("/v1"))).model_ids, Ids{"gpt-5"});
  ASSERT_EQ(custom.request_count(), 1u);
  EXPECT_EQ(custom.requests()[0].header("Authorization"), "Bearer chatgpt-token");
}

TEST_F(LiveModelFetchTest, OpenAiWithoutCredentialStillAsksThePublicList) {
  api_.enqueue(FakeResponse::json(200, R"({"data": [{"id": "gpt-4o"}]})"));
  EXPECT_EQ(fetch("openai").model_ids, Ids{"gpt-4o"});
  ASSERT_EQ(api_.request_count(), 1u);
  EXPECT_FALSE(api_.requests()[0].header("Authorization"));
}

TEST_F(LiveModelFetchTest, LocalServersAndUnknownProvidersUseTheOverride) {
  FakeHttpServer local;
  local.set_fallback(FakeResponse::json(200, R"({"data": [{"id": "nomic-embed-text"}, {"id": "my-finetune"}]})"));
  EXPECT_EQ(fetch("ollama", with_override("ollama", local.url("/v1"))).model_ids, Ids{"my-finetune"});
  EXPECT_EQ(fetch("lm-studio", with_override("lm-studio", local.url("/v1"))).model_ids, Ids{"my-finetune"});
  EXPECT_EQ(fetch("house", with_override("house", local.url("/v1"))).model_ids, Ids{"my-finetune"});
  EXPECT_EQ(local.request_count(), 3u);
  // Without an override an unknown provider has nowhere to ask.
  EXPECT_EQ(fetch("house").model_ids, std::nullopt);
  EXPECT_EQ(local.request_count(), 3u);
}

TEST_F(LiveModelFetchTest, ApiKeyFromTheSettingsVariableIsSent) {
  FakeHttpServer custom;
  custom.enqueue(FakeResponse::json(200, R"({"data": [{"id": "house-1"}]})"));
  Settings settings = with_override("house", custom.url("/v1"));
  (*settings.providers)[0].api_key_env = "HOUSE_MODELS_KEY";
  set_env("HOUSE_MODELS_KEY", "hk-1");
  EXPECT_EQ(fetch("house", settings).model_ids, Ids{"house-1"});
  ASSERT_EQ(custom.request_count(), 1u);
  EXPECT_EQ(custom.requests()[0].header("Authorization"), "Bearer hk-1");
}

TEST_F(LiveModelFetchTest, GoogleKeepsGenerateContentModelsAndKeepsTheKeyOutOfTheUrl) {
  set_env("GEMINI_API_KEY", "AIza-secret");
  api_.enqueue(FakeResponse::json(200, R"({"models": [
      {"name": "models/gemini-2.0-flash", "supportedGenerationMethods": ["countTokens", "generateContent"]},
      {"name": "models/gemini-exp-1", "supportedGenerationMethods": ["GENERATECONTENT"]},
      {"name": "models/text-embedding-004", "supportedGenerationMethods": ["embedContent"]},
      {"name": "models/gemini-no-methods"},
      {"name": "models/gemini-odd", "supportedGenerationMethods": "generateContent"}]})"));
  EXPECT_EQ(fetch("google").model_ids, (Ids{"gemini-2.0-flash", "gemini-exp-1"}));
  ASSERT_EQ(api_.request_count(), 1u);
  const auto request = api_.requests()[0];
  EXPECT_EQ(request.path, "/v1beta/models");
  EXPECT_EQ(request.query, "");
  EXPECT_EQ(request.header("x-goog-api-key"), "AIza-secret");
  EXPECT_EQ(request.target.find("AIza-secret"), std::string::npos);
}

TEST_F(LiveModelFetchTest, GoogleAndAnthropicWithoutCredentialAskNothing) {
  EXPECT_EQ(fetch("google").model_ids, std::nullopt);
  EXPECT_EQ(fetch("anthropic").model_ids, std::nullopt);
  EXPECT_EQ(api_.request_count(), 0u);
}

TEST_F(LiveModelFetchTest, AnthropicSendsTheHeadersOfItsCredentialKind) {
  const std::string body = R"({"data": [{"id": "claude-sonnet-4-5", "type": "model"}, {"id": "claude-opus-4"}]})";
  set_env("ANTHROPIC_API_KEY", "sk-ant-key");
  api_.enqueue(FakeResponse::json(200, body));
  EXPECT_EQ(fetch("anthropic").model_ids, (Ids{"claude-opus-4", "claude-sonnet-4-5"}));
  set_env("ANTHROPIC_API_KEY", std::nullopt);
  set_env("ANTHROPIC_OAUTH_TOKEN", "sk-ant-oat");
  api_.enqueue(FakeResponse::json(200, body));
  EXPECT_EQ(fetch("anthropic").model_ids, (Ids{"claude-opus-4", "claude-sonnet-4-5"}));

  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("anthropic-dangerous-direct-browser-access"), "true");
  }
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-key");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("anthropic-beta"));
  EXPECT_FALSE(requests[1].header("x-api-key"));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-ant-oat");
  EXPECT_EQ(requests[1].header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(requests[1].header("user-agent"), "claude-cli/2.1.75");
  EXPECT_EQ(requests[1].header("x-app"), "cli");
}

TEST_F(LiveModelFetchTest, CopilotReadsTheCachedIdsWithoutARequest) {
  EXPECT_EQ(fetch("github-copilot").model_ids, std::nullopt);
  write_auth(R"({"profiles": {"github-copilot": [{"id": "c", "method": "o_auth", "type": "oauth",
      "access": "gho_x", "refresh": "", "expires": 9000000000000, "domain": "github.com",
      "copilot_models": ["gpt-4.1", "claude-sonnet-4", "gpt-4.1", "text-embedding-3-small", 5]}]}})");
  EXPECT_EQ(fetch("github-copilot").model_ids, (Ids{"claude-sonnet-4", "gpt-4.1"}));
  EXPECT_EQ(api_.request_count(), 0u);
  EXPECT_EQ(remotes_.total_requests(), 0u);
}

TEST_F(LiveModelFetchTest, FailuresAreErrorsOfTheEndpointAndNothingForTheProvider) {
  set_env("XAI_API_KEY", "xai-secret");
  api_.enqueue(FakeResponse::text(500, "boom"));
  EXPECT_EQ(run_sync(fetch_openai_compatible_model_ids(api_.url("/v1"), "xai-secret")),
            ListedIds("HTTP 500 Internal Server Error"));
  api_.enqueue(FakeResponse::text(200, "<html>not json</html>"));
  EXPECT_EQ(run_sync(fetch_openai_compatible_model_ids(api_.url("/v1"), "")), ListedIds("response is not JSON"));

  // The provider has no list, and the user is told why in words of the desktop's own.
  const std::pair<FakeResponse, std::string> failures[] = {
      {FakeResponse::text(500, "boom"), "The provider answered with an error (HTTP 500)."},
      {FakeResponse::text(401, R"({"data": []})"), "The provider refused the saved key."},
      {FakeResponse::text(403, "xai-secret is not allowed"), "The provider refused the saved key."},
      {FakeResponse::text(429, "slow down"), "The provider is limiting requests; try again in a moment."},
      {FakeResponse::text(200, "<html>not json</html>"), "The provider's answer was not a model list."},
      {FakeResponse::text(302, ""), "The provider answered with an error (HTTP 302)."},
      {FakeResponse::json(200, R"({"data": [{"id": "text-embedding-3"}]})"), std::string(kNoListedModels)},
  };
  for (const auto& [response, sentence] : failures) {
    api_.enqueue(response);
    const ProviderLiveModels answer = fetch("xai");
    EXPECT_EQ(answer.model_ids, std::nullopt) << response.status;
    EXPECT_EQ(answer.failure, sentence) << response.status;
  }
  api_.enqueue(FakeResponse::json(200, R"({"data": [{"id": "grok-3"}]})"));
  EXPECT_EQ(fetch("xai").failure, std::nullopt);
  // Nothing listens here any more: the transport's reason, without the key.
  std::string gone;
  {
    FakeHttpServer closed;
    gone = closed.url("/v1");
  }
  const ListedIds refused = run_sync(fetch_openai_compatible_model_ids(gone, "xai-secret"));
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_FALSE(std::get<std::string>(refused).empty());
  EXPECT_EQ(std::get<std::string>(refused).find("xai-secret"), std::string::npos) << std::get<std::string>(refused);
  const ProviderLiveModels unreachable = fetch("xai", with_override("xai", gone));
  EXPECT_EQ(unreachable.model_ids, std::nullopt);
  EXPECT_EQ(unreachable.failure, "The provider could not be reached; check the network.");
}

TEST_F(LiveModelFetchTest, StalledServerIsCutAtTheLoopbackDeadline) {
  set_env("XAI_API_KEY", "k");
  FakeResponse no_head;
  no_head.stall_before_head = true;
  // A head at once, then a body that never ends: the limit covers the body too.
  FakeResponse endless_body = FakeResponse::json(200, "");
  endless_body.body = {{R"({"data": [{"id": "grok-3"})", std::chrono::milliseconds(0)}};
  endless_body.declared_length = 1000;
  endless_body.ending = tamsu::testing::Ending::Stall;
  LiveModelOrigins short_limit = origins();
  short_limit.loopback_limit = std::chrono::milliseconds(300);
  for (const auto& response : {no_head, endless_body}) {
    api_.enqueue(response);
    const auto start = Clock::now();
    EXPECT_EQ(run_sync(fetch_live_model_ids_for_provider_with_settings({}, "xai", short_limit)).model_ids,
              std::nullopt);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  }
}

TEST_F(LiveModelFetchTest, EveryAuthenticatedProviderIsAskedAtOnceAnswersInListOrder) {
  set_env("XAI_API_KEY", "xk");
  set_env("GROQ_API_KEY", "gk");
  api_.set_fallback(FakeResponse::json(200, R"({"data": [{"id": "llama-3.3"}, {"id": "grok-3"}]})"));
  FakeResponse stall;
  stall.stall_before_head = true;
  FakeHttpServer slow_a, slow_b, slow_c;
  for (auto* server : {&slow_a, &slow_b, &slow_c}) server->set_fallback(stall);
  Settings settings;
  settings.providers = std::vector<ProviderOverride>{};
  for (auto [name, server] :
       {std::pair{"lm-studio", &slow_a}, std::pair{"ollama", &slow_b}, std::pair{"house", &slow_c}}) {
    ProviderOverride entry;
    entry.name = name;
    entry.base_url = server->url("/v1");
    settings.providers->push_back(entry);
  }
  const Ids expected_order = login::authenticated_providers_for_settings(settings);
  ASSERT_EQ(expected_order, (Ids{"lm-studio", "ollama", "groq", "xai", "house"}));

  const auto start = Clock::now();
  const auto answers = run_sync(fetch_authenticated_provider_model_ids(settings, origins()));
  const auto elapsed = Clock::now() - start;
  // Three stalled servers one after another would take 6 s.
  EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
  ASSERT_EQ(answers.size(), expected_order.size());
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].provider, expected_order[i]);
  EXPECT_EQ(answers[0].model_ids, std::nullopt);
  EXPECT_EQ(answers[1].model_ids, std::nullopt);
  EXPECT_EQ(answers[2].model_ids, (Ids{"grok-3", "llama-3.3"}));
  EXPECT_EQ(answers[3].model_ids, (Ids{"grok-3", "llama-3.3"}));
  EXPECT_EQ(answers[4].model_ids, std::nullopt);
  EXPECT_EQ(slow_a.request_count() + slow_b.request_count() + slow_c.request_count(), 3u);
}

TEST_F(LiveModelFetchTest, ChoicesAreWhatEachCredentialAllowsWithTheServedIds) {
  set_env("GROQ_API_KEY", "gk");
  const Settings settings = with_override("house", "http://127.0.0.1:9/v1");
  const auto registry = login::model_registry_for_settings(settings);
  std::vector<std::string> groq_catalogue;
  for (const auto& model : registry.models()) {
    if (model.provider == "groq") groq_catalogue.push_back(model.id);
  }
  ASSERT_FALSE(groq_catalogue.empty());
  // A list for a provider without a credential is left out.
  const std::vector<ProviderLiveModels> live{
      {"house", Ids{"house-coder-7b", "house-chat-13b"}}, {"groq", std::nullopt}, {"xai", Ids{"grok-3"}}};
  const auto choices = authenticated_model_choices(registry, settings, live);
  Ids providers;
  for (const auto& choice : choices) {
    providers.push_back(choice.provider);
    Ids ids;
    for (const auto& model : choice.models) {
      EXPECT_EQ(model.provider, choice.provider);
      ids.push_back(model.id);
    }
    if (choice.provider == "house") {
      EXPECT_EQ(ids, (Ids{"house-chat-13b", "house-coder-7b"}));
      EXPECT_EQ(choice.models.front().base_url, "http://127.0.0.1:9/v1");
    }
    if (choice.provider == "groq") {
      EXPECT_EQ(ids, groq_catalogue);
    }
  }
  EXPECT_EQ(providers, login::authenticated_providers_for_settings(settings));
  EXPECT_NE(std::find(providers.begin(), providers.end(), "house"), providers.end());
  EXPECT_EQ(std::find(providers.begin(), providers.end(), "xai"), providers.end());
}

}  // namespace
}  // namespace tamsu::runtime::live_models

// Credential resolution over the environment and the credential file, with
// renewals and Copilot exchanges answered by fake servers on 127.0.0.1.

#include "tamsu/runtime/credentials/resolve.hpp"

#include <nlohmann/json.hpp>

#include "support/credential_fixture.hpp"
#include "tamsu/core/stamp.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/sources.hpp"

namespace tamsu::runtime::login {
namespace {

using tamsu::testing::FakeResponse;
using testing::CredentialTest;

using core::now_ms;

// The resolved provider can differ from the one asked for: an OAuth credential of openai comes
// back as openai-codex, and a key asked for as openai-codex comes back as openai.
struct Expected {
  std::string provider;
  std::string credential;
  AuthSource source;
  ProviderAuthMethod method;
};

// One row of the table: the environment and file to set up, the provider to ask for, and the
// answer. An expected value of nullopt means that resolution must give nothing at all, not an
// empty credential.
struct ResolveCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string file;  // empty: no credential file
  std::string provider;
  std::optional<Expected> expected;
};

// Both profiles are stored under openai, and the active one is the OAuth profile o. Its expiry,
// 9000000000000 ms, lies centuries ahead, so resolving it needs no renewal and no server.
const std::string kCodexAndKey = R"({"profiles": {"openai": [
    {"id": "o", "method": "o_auth", "updated_at_ms": 2, "type": "oauth", "access": "at", "refresh": "rt",
     "expires": 9000000000000, "accountId": "acct"},
    {"id": "k", "method": "api_key", "updated_at_ms": 1, "type": "api_key", "key": "sk-file"}]},
  "active_auth_profiles": {"openai": "o"}})";

// Each row must be answerable without a request, because the test checks the total count at its
// end. A row that would cause a renewal or an exchange belongs in a test of its own. That also
// covers the stale Anthropic profile: its refresh token is a single space, and the row expects no
// answer and no attempt to renew, although an environment key is set.
const ResolveCase kCases[] = {
    {"ChatGPT sign-in gives the codex key",
     {},
     kCodexAndKey,
     "openai",
     Expected{"openai-codex", "at", AuthSource::AuthFile, ProviderAuthMethod::OAuth}},
    {"openai-codex resolves like openai",
     {},
     kCodexAndKey,
     "openai-codex",
     Expected{"openai-codex", "at", AuthSource::AuthFile, ProviderAuthMethod::OAuth}},
    {"environment key gives openai",
     {{"OPENAI_API_KEY", "sk-env"}},
     "",
     "openai-codex",
     Expected{"openai", "sk-env", AuthSource::Environment, ProviderAuthMethod::ApiKey}},
    {"one-space OpenAI key is accepted",
     {{"OPENAI_API_KEY", " "}},
     "",
     "openai",
     Expected{"openai", " ", AuthSource::Environment, ProviderAuthMethod::ApiKey}},
    {"one-space Anthropic key is not", {{"ANTHROPIC_API_KEY", " "}}, "", "anthropic", std::nullopt},
    {"OAuth token wins over an API key with nothing stored",
     {{"ANTHROPIC_API_KEY", "sk-ant"}, {"ANTHROPIC_OAUTH_TOKEN", "oat"}},
     "",
     "anthropic",
     Expected{"anthropic-oauth", "oat", AuthSource::Environment, ProviderAuthMethod::OAuth}},
    {"Gemini key when the Google one is empty",
     {{"GOOGLE_API_KEY", ""}, {"GEMINI_API_KEY", "gem"}},
     "",
     "google",
     Expected{"google", "gem", AuthSource::Environment, ProviderAuthMethod::ApiKey}},
    {"recorded environment method comes first",
     {{"OPENAI_API_KEY", "sk-env"}},
     R"({"active_env_auth_methods": {"openai": "api_key"}, "profiles": {"openai": [
         {"id": "k", "method": "api_key", "type": "api_key", "key": "sk-file"}]}})",
     "openai",
     Expected{"openai", "sk-env", AuthSource::Environment, ProviderAuthMethod::ApiKey}},
    {"recorded environment method without its variable falls to the file",
     {},
     R"({"active_env_auth_methods": {"openai": "api_key"}, "profiles": {"openai": [
         {"id": "k", "method": "api_key", "type": "api_key", "key": "sk-file"}]}})",
     "openai",
     Expected{"openai", "sk-file", AuthSource::AuthFile, ProviderAuthMethod::ApiKey}},
    {"an active profile that yields nothing is final",
     {{"ANTHROPIC_API_KEY", "sk-env"}},
     R"({"active_auth_profiles": {"anthropic": "o"}, "profiles": {"anthropic": [
         {"id": "o", "method": "o_auth", "type": "oauth", "access": "stale", "refresh": " ", "expires": 1}]}})",
     "anthropic",
     std::nullopt},
    {"stored key of a provider outside the tables",
     {},
     R"({"profiles": {"homelab": [{"id": "h", "method": "api_key", "type": "api_key", "key": "hk"}]}})",
     "homelab",
     Expected{"homelab", "hk", AuthSource::AuthFile, ProviderAuthMethod::ApiKey}},
    {"unknown provider, nothing stored", {{"OPENAI_API_KEY", "sk"}}, "", "homelab", std::nullopt},
    {"Copilot takes its variables before any selection",
     {{"GH_COPILOT_TOKEN", "gh-env"}},
     R"({"active_auth_profiles": {"github-copilot": "c"}, "profiles": {"github-copilot": [
         {"id": "c", "method": "o_auth", "type": "oauth", "access": "gho", "refresh": "", "expires": 9000000000000,
          "copilot_token": "cached", "copilot_expires_at": 9000000000000}]}})",
     "github-copilot",
     Expected{"github-copilot", "gh-env", AuthSource::Environment, ProviderAuthMethod::OAuth}},
};

class ResolveTest : public CredentialTest {};

TEST_F(ResolveTest, TableOverEnvironmentAndStore) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The previous row's file must go first, since a row with an empty file text writes none and
    // would otherwise resolve from leftovers. Removing a file that does not exist is not an error.
    std::filesystem::remove(auth_file());
    if (!c.file.empty()) write_auth(c.file);
    // The overrides stay alive in this vector until the iteration ends, so they cover the resolve
    // call below and are destroyed before the next row starts.
    std::vector<std::unique_ptr<core::env::ScopedOverride>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<core::env::ScopedOverride>(name, value));
    auto resolved = resolve_provider_auth(c.provider);
    // An assertion rather than an expectation, because the lines below dereference both optionals.
    // A mismatch here ends the whole test, so later rows do not run.
    ASSERT_EQ(resolved.has_value(), c.expected.has_value());
    if (!resolved) continue;
    EXPECT_EQ(resolved->provider, c.expected->provider);
    EXPECT_EQ(resolved->credential, c.expected->credential);
    EXPECT_EQ(resolved->source, c.expected->source);
    EXPECT_EQ(resolved->method, c.expected->method);
  }
  // Checked once after the loop, so the count covers all the rows together.
  EXPECT_EQ(remotes_.total_requests(), 0u);
}

// The stored OAuth profile is active and an environment key is set as well, so each successful
// choice has to pick its source by name instead of falling back on the usual order.
TEST_F(ResolveTest, ChoicesAreExact) {
  write_auth(kCodexAndKey);
  set_env("OPENAI_API_KEY", "sk-env");
  EXPECT_EQ(resolve_provider_auth_choice("openai", "profile:k")->credential, "sk-file");
  // The provider name openai-codex reaches the profiles stored under openai here too.
  EXPECT_EQ(resolve_provider_auth_choice("openai-codex", "profile:o")->account_id, "acct");
  EXPECT_EQ(resolve_provider_auth_choice("openai", "env:api-key")->credential, "sk-env");
  // Case and surrounding blanks count, an unknown profile id gives nothing, and env:oauth fails
  // because the environment holds just an API key. None of these may fall back to another
  // credential that is available.
  for (const char* choice :
       {"ENV:API-KEY", " env:api-key", "env:api-key ", "Profile:k", "profile:missing", "env:oauth"}) {
    EXPECT_EQ(resolve_provider_auth_choice("openai", choice), std::nullopt) << choice;
  }
  // With both keys present, this choice must give the stored sk-file and not sk-env from the
  // environment.
  EXPECT_EQ(resolve_provider_runtime_auth_choice("openai", "ios-api-key")->credential, "sk-file");
  EXPECT_EQ(resolve_provider_runtime_auth_choice("openai", "local-active-oauth")->credential, "at");
}

// The two expiries bracket a limit of 60 seconds: with 61 s left the stored token is handed out as
// it is, with 59 s left it is renewed first.
TEST_F(ResolveTest, AnOAuthTokenAboutToExpireIsRenewedFirst) {
  // Each call overwrites the whole file with one profile, which undoes what an earlier renewal
  // stored. No active profile is recorded, so the lone profile must be found without a selection.
  auto store_claude = [&](std::int64_t expires) {
    write_auth(R"({"profiles": {"anthropic": [{"id": "c", "method": "o_auth", "type": "oauth", "access": "old",
        "refresh": "rt-1", "expires": )" +
               std::to_string(expires) + "}]}}");
  };
  // One second above the limit is the slack for the time between writing the file and resolving. A
  // much slower step here would turn this into a renewal.
  store_claude(now_ms() + 61'000);
  EXPECT_EQ(resolve_provider_auth("anthropic")->credential, "old");
  EXPECT_EQ(remotes_.claude.request_count(), 0u);

  remotes_.claude.enqueue(
      FakeResponse::json(200, R"({"access_token": "new", "refresh_token": "rt-2", "expires_in": 3600})"));
  store_claude(now_ms() + 59'000);
  auto renewed = resolve_provider_auth("anthropic");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->credential, "new");
  EXPECT_EQ(renewed->provider, "anthropic-oauth");
  ASSERT_EQ(remotes_.claude.request_count(), 1u);
  // The request must carry the refresh token from the file, rt-1, and not the one in the scripted
  // reply.
  EXPECT_NE(remotes_.claude.requests()[0].body.find("\"refresh_token\":\"rt-1\""), std::string::npos);
  // Reading the file again shows that the renewal was saved and not just returned. The server
  // replaced the refresh token, so rt-2 has to be stored along with the new access token.
  AuthStore stored = load_auth();
  // The reference points into the local store, which therefore needs a name and must outlive it.
  const auto& entry = std::get<OAuthEntry>(stored.profiles["anthropic"][0].entry);
  EXPECT_EQ(entry.access, "new");
  EXPECT_EQ(entry.refresh, "rt-2");
  // The id is unchanged, so the renewal updated the profile in place.
  EXPECT_EQ(load_auth().profiles["anthropic"][0].id, "c");
  // The refresh lock is gone again.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / ".auth.json.refresh.lock"));

  // A failed renewal hands out nothing, never the stale token.
  remotes_.claude.enqueue(FakeResponse::json(400, R"({"error": "invalid_grant"})"));
  store_claude(now_ms() - 1);
  EXPECT_EQ(resolve_provider_auth("anthropic"), std::nullopt);
}

// The cache argument is pasted in as raw JSON after the last field, so it must be empty or begin
// with a comma. The keep field plays the part of an extra that has to survive a rewrite of the
// profile.
std::string copilot_file(std::int64_t github_expires, const std::string& refresh, const std::string& cache) {
  return R"({"profiles": {"github-copilot": [{"id": "c", "method": "o_auth", "type": "oauth",
      "access": "gho_stored", "refresh": ")" +
         refresh + R"(", "expires": )" + std::to_string(github_expires) +
         R"(, "domain": "github.com", "login": "octo", "keep": true)" + cache + "}]}}";
}

// Queues the replies in the order the exchange asks for them: the user lookup, then the Copilot
// token, both from the GitHub API, then the model list from the Copilot API. The token reply names
// the fake server as API endpoint, so the model request goes there. Its expires_at counts seconds,
// unlike the stored milliseconds; 4000000000 falls in 2096.
void script_exchange(testing::FakeRemotes& remotes, const std::string& login_reply, const std::string& copilot_token) {
  remotes.github_api.enqueue(FakeResponse::json(200, login_reply));
  remotes.github_api.enqueue(FakeResponse::json(
      200, R"({"token": ")" + copilot_token + R"(", "expires_at": 4000000000, "refresh_in": 1500, "sku": "pro",
          "endpoints": {"api": ")" +
               remotes.copilot_api.base_url() + R"(/"}})"));
  remotes.copilot_api.enqueue(FakeResponse::json(200, R"({"data": [{"id": "gpt-x"}, {"id": "claude-y"}]})"));
}

TEST_F(ResolveTest, CopilotCacheHoldsWhileMoreThanFiveMinutesAreLeft) {
  // The GitHub token itself stays valid for an hour, so the Copilot expiry alone decides what
  // happens in both halves.
  std::int64_t far = now_ms() + 3'600'000;
  // With 310 s left, the cached token is ten seconds above the limit of 300 s, which leaves room
  // for a slow run.
  write_auth(copilot_file(
      far, "", R"(, "copilot_token": "tid-cached", "copilot_expires_at": )" + std::to_string(now_ms() + 310'000)));
  auto cached = resolve_provider_auth("github-copilot");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->credential, "tid-cached");
  EXPECT_EQ(cached->login, "octo");
  EXPECT_EQ(cached->domain, "github.com");
  EXPECT_EQ(remotes_.total_requests(), 0u);

  // Exactly five minutes left: exchanged anew, and stored in the same profile.
  script_exchange(remotes_, R"({"login": "octo"})", "tid-fresh");
  // The clock can only have moved on by the time the token is judged, so at most 300 s are left
  // and the outcome does not depend on speed.
  write_auth(copilot_file(
      far, "", R"(, "copilot_token": "tid-cached", "copilot_expires_at": )" + std::to_string(now_ms() + 300'000)));
  auto fresh = resolve_provider_auth("github-copilot");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->credential, "tid-fresh");
  // Request 0 is the user lookup and request 1 the token exchange, which is why the next check
  // looks at index 1.
  ASSERT_EQ(remotes_.github_api.request_count(), 2u);
  EXPECT_EQ(remotes_.github_api.requests()[1].header("Authorization"), "token gho_stored");
  // The endpoint was given with a trailing slash, so plain joining would have asked for //models.
  EXPECT_EQ(remotes_.copilot_api.requests()[0].path, "/models");

  AuthStore store = load_auth();
  ASSERT_EQ(store.profiles["github-copilot"].size(), 1u);
  const auto& entry = std::get<OAuthEntry>(store.profiles["github-copilot"][0].entry);
  // The access field keeps the GitHub token, which the next exchange needs. The Copilot token and
  // what came with it go into the extras.
  EXPECT_EQ(entry.access, "gho_stored");
  EXPECT_EQ((*entry.extras)["copilot_token"], "tid-fresh");
  // The parentheses keep the comma inside the braces from splitting the macro's arguments. Two
  // plain strings in braces make a JSON array, not an object.
  EXPECT_EQ((*entry.extras)["copilot_models"], (nlohmann::json{"gpt-x", "claude-y"}));
  EXPECT_EQ((*entry.extras)["sku"], "pro");
  EXPECT_EQ((*entry.extras)["keep"], true);
  // The address is stored as the server sent it, slash included.
  EXPECT_EQ((*entry.extras)["copilot_api_base_url"], remotes_.copilot_api.base_url() + "/");
}

// The GitHub token ran out a second ago and there is nothing to renew it with. It must still be
// tried in the exchange instead of being given up on because of its date.
TEST_F(ResolveTest, CopilotWithAnExpiredGitHubTokenAndNoRefreshTokenStillExchanges) {
  script_exchange(remotes_, R"({"login": "octo"})", "tid-1");
  write_auth(copilot_file(now_ms() - 1000, "", ""));
  auto resolved = resolve_provider_auth("github-copilot");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->credential, "tid-1");
  EXPECT_EQ(remotes_.github_web.request_count(), 0u);  // no GitHub refresh was tried
}

// The active profile is a, but the choice names b. A save that went by the active profile would
// put bob's Copilot token into alice's entry.
TEST_F(ResolveTest, CopilotExchangeSavesTheProfileItResolvedAndKeepsItsLogin) {
  std::int64_t far = now_ms() + 3'600'000;
  write_auth(R"({"active_auth_profiles": {"github-copilot": "a"}, "profiles": {"github-copilot": [
      {"id": "a", "method": "o_auth", "type": "oauth", "access": "gho_a", "refresh": "", "expires": )" +
             std::to_string(far) + R"(, "domain": "github.com", "login": "alice"},
      {"id": "b", "method": "o_auth", "type": "oauth", "access": "gho_b", "refresh": "", "expires": )" +
             std::to_string(far) + R"(, "domain": "github.com", "login": "bob"}]}})");
  // GitHub does not say who the user is this time.
  remotes_.github_api.enqueue(FakeResponse::json(502, R"({"message": "bad gateway"})"));
  // This reply names no endpoints, so the API address must come from the configured default, here
  // the fake server without a trailing slash.
  remotes_.github_api.enqueue(FakeResponse::json(200, R"({"token": "tid-b", "expires_at": 4000000000})"));
  // An unreadable model list does not fail the sign-in; an empty list is stored instead.
  remotes_.copilot_api.enqueue(FakeResponse::text(200, "garbage"));
  auto resolved = resolve_provider_auth_choice("github-copilot", "profile:b");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->credential, "tid-b");
  // The user lookup failed with 502, so the login is the one already in the profile.
  EXPECT_EQ(resolved->login, "bob");

  AuthStore store = load_auth();
  const auto& profiles = store.profiles["github-copilot"];
  // Guards the two index accesses below, which also rely on the profiles keeping their order.
  ASSERT_EQ(profiles.size(), 2u);
  const auto& alice = std::get<OAuthEntry>(profiles[0].entry);
  const auto& bob = std::get<OAuthEntry>(profiles[1].entry);
  EXPECT_FALSE(alice.extras->contains("copilot_token"));
  EXPECT_EQ((*bob.extras)["copilot_token"], "tid-b");
  EXPECT_EQ((*bob.extras)["login"], "bob");
  EXPECT_EQ((*bob.extras)["copilot_models"], nlohmann::json::array());
  EXPECT_EQ((*bob.extras)["copilot_api_base_url"], remotes_.copilot_api.base_url());
  // Saving the exchange also makes b the active profile, although a was active before.
  EXPECT_EQ(store.active_auth_profiles["github-copilot"], "b");
}

TEST_F(ResolveTest, AFailedCopilotExchangeGivesNothing) {
  remotes_.github_api.enqueue(FakeResponse::json(200, R"({"login": "octo"})"));
  remotes_.github_api.enqueue(FakeResponse::json(401, R"({"message": "Bad credentials"})"));
  write_auth(copilot_file(now_ms() + 3'600'000, "", ""));
  // The file is compared as text, so even the login that was fetched before the exchange failed
  // must not have been written.
  std::string before = auth_text();
  EXPECT_EQ(resolve_provider_auth("github-copilot"), std::nullopt);
  EXPECT_EQ(auth_text(), before);
}

}  // namespace
}  // namespace tamsu::runtime::login

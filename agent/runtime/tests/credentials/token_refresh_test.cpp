// The refresh requests of Claude, ChatGPT and GitHub against fake token
// servers, and what do_refresh stores.

#include "tamsu/runtime/credentials/token_refresh.hpp"

#include <nlohmann/json.hpp>

#include "support/credential_fixture.hpp"
#include "tamsu/core/stamp.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"

namespace tamsu::runtime::oauth {
namespace {

using login::OAuthEntry;
using tamsu::testing::FakeResponse;
using testing::CredentialTest;

constexpr const char* kRefreshToken = "rt_SECRET_refresh_0123";
constexpr const char* kClientSecret = "cs_SECRET_client_4567";

using core::now_ms;

class RefreshTest : public CredentialTest {
 protected:
  template <class F>
  OAuthError failure(F&& call) {
    try {
      call();
    } catch (const OAuthError& e) {
      return e;
    }
    ADD_FAILURE() << "no failure";
    return OAuthError("no failure");
  }
  template <class F>
  std::string failure_text(F&& call) {
    return failure(std::forward<F>(call)).what();
  }
  void expect_secrets_kept(const std::string& text) { testing::expect_no_secret(text, {kRefreshToken, kClientSecret}); }
  const OAuthEntry& entry_of(const login::AuthStore& store, const std::string& provider, std::size_t i = 0) {
    return std::get<OAuthEntry>(store.profiles.at(provider).at(i).entry);
  }
};

TEST_F(RefreshTest, ClaudeRequestAndExpiry) {
  remotes_.claude.enqueue(
      FakeResponse::json(200, R"({"access_token": "new", "refresh_token": "r2", "expires_in": 3600})"));
  std::int64_t before = now_ms();
  OAuthCredentials credentials = refresh_anthropic_token(kRefreshToken);
  std::int64_t after = now_ms();
  EXPECT_EQ(credentials.access, "new");
  EXPECT_EQ(credentials.refresh, "r2");
  EXPECT_GE(credentials.expires, before + 3'300'000);
  EXPECT_LE(credentials.expires, after + 3'300'000);
  EXPECT_TRUE(credentials.extra->is_null());

  auto request = remotes_.claude.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/oauth/token");
  EXPECT_EQ(request.body,
            std::string(R"({"client_id":"4f7b8e21-0c3a-4d6e-9b15-a7e2c0d94b38","grant_type":"refresh_token",)") +
                R"("refresh_token":")" + kRefreshToken + R"("})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "claude-cli/2.1.75");
  EXPECT_EQ(request.header("x-app"), "cli");

  // Without a rotated token (absent or empty) the one that was used stays; a
  // short lifetime gives an expiry of now.
  for (const char* reply : {R"({"access_token": "n2", "expires_in": 200})",
                            R"({"access_token": "n2", "refresh_token": "", "expires_in": 200})"}) {
    remotes_.claude.enqueue(FakeResponse::json(200, reply));
    std::int64_t start = now_ms();
    credentials = refresh_anthropic_token(kRefreshToken);
    EXPECT_EQ(credentials.refresh, kRefreshToken);
    EXPECT_GE(credentials.expires, start);
    EXPECT_LE(credentials.expires, now_ms());
  }
}

TEST_F(RefreshTest, ClaudeFailuresHideTheRefreshToken) {
  remotes_.claude.enqueue(FakeResponse::json(
      400,
      std::string(R"({"error": "invalid_grant", "error_description": "token )") + kRefreshToken + R"( was revoked"})"));
  std::string text = failure_text([] { refresh_anthropic_token(kRefreshToken); });
  EXPECT_NE(text.find("400"), std::string::npos) << text;
  expect_secrets_kept(text);

  remotes_.claude.enqueue(FakeResponse::json(200, R"({"refresh_token": "x"})"));
  text = failure_text([] { refresh_anthropic_token(kRefreshToken); });
  EXPECT_EQ(text.rfind("Failed to parse token response: missing field `access_token`", 0), 0u) << text;

  FakeResponse drop;
  drop.close_without_response = true;
  remotes_.claude.enqueue(drop);
  OAuthError dropped = failure([] { refresh_anthropic_token(kRefreshToken); });
  ASSERT_NE(dropped.provider_error(), nullptr);
  const auto* transport = std::get_if<provider::ProviderTransportError>(&dropped.provider_error()->payload());
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->provider, "anthropic");
  EXPECT_EQ(transport->operation, "token refresh");
  expect_secrets_kept(dropped.what());
}

TEST_F(RefreshTest, ChatgptFormBodyAccountAndExpiry) {
  std::string token = "h." + core::text::encode_base64url(R"({"chatgpt_account_id":"acct-9"})") + ".s";
  remotes_.chatgpt.enqueue(FakeResponse::json(200, R"({"access_token": ")" + token + R"(", "expires_in": 3600})"));
  std::int64_t before = now_ms();
  OAuthCredentials credentials = refresh_openai_codex_token("rt +/&=");
  EXPECT_EQ(credentials.extra, (nlohmann::json{{"accountId", "acct-9"}}));
  EXPECT_GE(credentials.expires, before + 3'600'000);
  EXPECT_EQ(credentials.refresh, "rt +/&=");
  auto request = remotes_.chatgpt.requests().at(0);
  EXPECT_EQ(request.path, "/oauth/token");
  EXPECT_EQ(request.body,
            "grant_type=refresh_token&client_id=app_Qw3rTy8UvB2nLp6sDk9HjXcZ&refresh_token=rt+%2B%2F%26%3D");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");

  remotes_.chatgpt.enqueue(FakeResponse::json(200, R"({"access_token": "opaque", "refresh_token": "r2"})"));
  credentials = refresh_openai_codex_token(kRefreshToken);
  EXPECT_TRUE(credentials.extra->is_null());
  EXPECT_EQ(credentials.refresh, "r2");
}

TEST_F(RefreshTest, GithubRefreshNeedsASecretAndARefreshToken) {
  std::string text = failure_text([] { refresh_github_copilot_token("github.com", kRefreshToken); });
  EXPECT_NE(text.find("GITHUB_COPILOT_CLIENT_SECRET"), std::string::npos);
  set_env("GITHUB_COPILOT_CLIENT_SECRET", kClientSecret);
  text = failure_text([] { refresh_github_copilot_token("github.com", "  "); });
  EXPECT_EQ(text, "No GitHub refresh token available for GitHub Copilot");
  EXPECT_EQ(remotes_.total_requests(), 0u);

  // 200 with an error and no token: a stream error, no Copilot exchange.
  remotes_.github_web.enqueue(
      FakeResponse::json(200, std::string(R"({"error": "bad_refresh_token", "error_description": "The token )") +
                                  kRefreshToken + R"( is bad"})"));
  text = failure_text([] { refresh_github_copilot_token("github.com", kRefreshToken); });
  EXPECT_NE(text.find("The token"), std::string::npos) << text;
  expect_secrets_kept(text);
  EXPECT_EQ(remotes_.github_api.request_count(), 0u);

  remotes_.github_web.enqueue(FakeResponse::json(401, std::string(R"({"message": "secret )") + kClientSecret + "\"}"));
  text = failure_text([] { refresh_github_copilot_token("github.com", kRefreshToken); });
  expect_secrets_kept(text);
  auto request = remotes_.github_web.requests().back();
  EXPECT_EQ(request.path, "/login/oauth/access_token");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.body, std::string("client_id=Iv1.3f9d2c61e4a07b5d&client_secret=") + kClientSecret +
                              "&grant_type=refresh_token&refresh_token=" + kRefreshToken);
}

TEST_F(RefreshTest, GithubRefreshBuildsFreshCopilotExtras) {
  set_env("GH_COPILOT_CLIENT_SECRET", kClientSecret);
  remotes_.github_web.enqueue(FakeResponse::json(200, R"({"access_token": "gho_new", "token_type": "bearer"})"));
  remotes_.github_api.enqueue(FakeResponse::json(404, "{}"));  // who the user is stays unknown
  remotes_.github_api.enqueue(FakeResponse::json(200, R"({"token": "tid-new", "expires_at": 1900000000})"));
  remotes_.copilot_api.enqueue(FakeResponse::json(200, R"({"data": []})"));
  std::int64_t before = now_ms();
  OAuthCredentials credentials = refresh_github_copilot_token("GitHub.com", kRefreshToken, "octo");
  EXPECT_EQ(credentials.access, "gho_new");
  EXPECT_EQ(credentials.refresh, kRefreshToken);
  EXPECT_GE(credentials.expires, before + 31'536'000'000);
  EXPECT_EQ(remotes_.github_api.requests()[1].header("Authorization"), "token gho_new");

  nlohmann::json expected = {
      {"domain", "github.com"},
      {"github_app_id", "Iv1.3f9d2c61e4a07b5d"},
      {"github_scopes", nullptr},
      {"github_token_type", "bearer"},
      {"github_access_expires_at", credentials.expires},
      {"github_refresh_expires_at", nullptr},
      {"login", "octo"},
      {"copilot_token", "tid-new"},
      {"copilot_expires_at", 1'900'000'000'000},
      {"copilot_api_base_url", remotes_.copilot_api.base_url()},
      {"copilot_endpoints", nullptr},
      {"copilot_models", nlohmann::json::array()},
      {"organization_list", nlohmann::json::array()},
      {"enterprise_list", nlohmann::json::array()},
      {"sku", nullptr},
  };
  EXPECT_EQ(credentials.extra, expected);
}

TEST_F(RefreshTest, DoRefreshStoresIntoTheProfileItRenews) {
  // Two Claude sign-ins without account ids: renewing the inactive one must
  // not land in the active one.
  write_auth(R"({"active_auth_profiles": {"anthropic": "active"}, "profiles": {"anthropic": [
      {"id": "active", "method": "o_auth", "type": "oauth", "access": "a1", "refresh": "r1", "expires": 9000000000000},
      {"id": "other", "method": "o_auth", "type": "oauth", "access": "a2", "refresh": "r2", "expires": 1}]}})");
  remotes_.claude.enqueue(
      FakeResponse::json(200, R"({"access_token": "a2-new", "refresh_token": "r2-new", "expires_in": 3600})"));
  EXPECT_EQ(do_refresh("anthropic-oauth", "r2", "other"), "a2-new");
  login::AuthStore store = login::load_auth();
  EXPECT_EQ(entry_of(store, "anthropic", 0).access, "a1");
  EXPECT_EQ(entry_of(store, "anthropic", 1).access, "a2-new");
  EXPECT_EQ(entry_of(store, "anthropic", 1).refresh, "r2-new");
  EXPECT_EQ(store.profiles["anthropic"].size(), 2u);

  // An unknown key sends nothing; a failure stores nothing.
  EXPECT_EQ(do_refresh("google", "r", "x"), std::nullopt);
  EXPECT_EQ(remotes_.total_requests(), 1u);
  std::string before = auth_text();
  remotes_.claude.enqueue(FakeResponse::json(500, "{}"));
  EXPECT_EQ(do_refresh("anthropic", "r2-new", "other"), std::nullopt);
  EXPECT_EQ(auth_text(), before);
}

TEST_F(RefreshTest, CopilotDoRefreshReturnsTheCopilotTokenAndKeepsTheLogin) {
  set_env("GITHUB_COPILOT_CLIENT_SECRET", kClientSecret);
  write_auth(R"({"profiles": {"github-copilot": [
      {"id": "c", "method": "o_auth", "type": "oauth", "access": "gho_old", "refresh": "ghr_old", "expires": 1,
       "domain": "github.com", "login": "octo", "old_key": 1}]}})");
  remotes_.github_web.enqueue(FakeResponse::json(200, R"({"access_token": "gho_new", "refresh_token": "ghr_new",
      "expires_in": 28800, "refresh_token_expires_in": 15897600})"));
  remotes_.github_api.enqueue(FakeResponse::json(500, "{}"));
  remotes_.github_api.enqueue(FakeResponse::json(200, R"({"token": "tid-2", "expires_at": 1900000000})"));
  remotes_.copilot_api.enqueue(FakeResponse::json(200, R"({"data": [{"id": "m"}]})"));
  EXPECT_EQ(do_refresh("github-copilot", "ghr_old", "c"), "tid-2");
  login::AuthStore store = login::load_auth();
  ASSERT_EQ(store.profiles["github-copilot"].size(), 1u);
  const auto& entry = entry_of(store, "github-copilot");
  EXPECT_EQ(entry.access, "gho_new");
  EXPECT_EQ(entry.refresh, "ghr_new");
  EXPECT_EQ((*entry.extras)["login"], "octo");
  EXPECT_FALSE(entry.extras->contains("old_key"));
  EXPECT_EQ((*entry.extras)["copilot_models"], nlohmann::json{"m"});
  EXPECT_TRUE((*entry.extras)["github_refresh_expires_at"].is_number_integer());
}

}  // namespace
}  // namespace tamsu::runtime::oauth

// The Copilot token exchange against fake GitHub and Copilot servers, and
// the GitHub authority helpers.

#include "tamsu/runtime/credentials/copilot_sign_in.hpp"

#include <nlohmann/json.hpp>

#include "support/credential_fixture.hpp"
#include "tamsu/core/time.hpp"

namespace tamsu::runtime::oauth {
namespace {

using tamsu::testing::FakeResponse;
using testing::CredentialTest;

// Made-up tokens that the leak check looks for by their exact text. A test that sent some other
// literal would slip past expect_tokens_kept, so use these two constants in requests and scripted
// replies.
constexpr const char* kGithubToken = "gho_SECRET_github_token_123";
constexpr const char* kCopilotToken = "tid=SECRET_copilot_token;exp=1";

TEST(Authority, Normalisation) {
  // Input and the host that is kept. Scheme, user info, port, path, query, outer blanks and
  // trailing slashes all go, and letters become lower case.
  const std::pair<const char*, const char*> ok[] = {
      {"https://GHE.Example.COM:8443/org/repo?x=1", "ghe.example.com"},
      {"  ghe.example.com/some/path/  ", "ghe.example.com"},
      {"github.com///", "github.com"},
      {"https://user:pw@Host.io", "host.io"},
      {"GitHub.com", "github.com"},
  };
  for (const auto& [input, expected] : ok) EXPECT_EQ(normalize_authority(input), expected) << input;
  // Input made of nothing but blanks and slashes counts as empty. "/path" still has text but no
  // host before its slash, so it is invalid instead.
  const std::pair<const char*, const char*> bad[] = {
      {"", "GitHub authority cannot be empty"},
      {" /// ", "GitHub authority cannot be empty"},
      {"ghe example.com", "Invalid GitHub authority"},
      {"/path", "Invalid GitHub authority"},
  };
  for (const auto& [input, message] : bad) {
    try {
      normalize_authority(input);
      // Reached only when nothing was thrown. It records the failure without leaving the test, so
      // the remaining inputs still run.
      ADD_FAILURE() << input;
    } catch (const OAuthError& e) {
      EXPECT_STREQ(e.what(), message) << input;
    }
  }
}

TEST(Authority, Origins) {
  EXPECT_EQ(server_url_for_authority("GitHub.COM"), "https://github.com");
  // The API host is the authority with "api." put in front, for the public host and an enterprise
  // host alike.
  EXPECT_EQ(dotcom_api_url_for_authority("github.com"), "https://api.github.com");
  EXPECT_EQ(server_url_for_authority("ghe.example.com"), "https://ghe.example.com");
  EXPECT_EQ(dotcom_api_url_for_authority("ghe.example.com"), "https://api.ghe.example.com");
}

TEST(Endpoints, WrittenWithAllThreeKeys) {
  // Absent endpoints are written as null rather than left out, so a reader of the stored JSON
  // finds the same three keys whatever the server announced.
  EXPECT_EQ(copilot_endpoints_to_json(CopilotEndpoints{"https://a/", std::nullopt, std::nullopt}),
            (nlohmann::json{{"api", "https://a/"}, {"telemetry", nullptr}, {"proxy", nullptr}}));
  // The envelope may also come as an array read by position. The endpoints are its seventh element
  // and are an array themselves, whose null becomes an empty field.
  auto envelope = parse_copilot_token_envelope(R"(["t", 5, 0, [], [], null, ["https://a", null, "p"]])");
  EXPECT_EQ(envelope.endpoints, (CopilotEndpoints{"https://a", std::nullopt, "p"}));
}

// Scripts the replies of one exchange. The exchange asks github_api for the user and then for the
// token, and copilot_api for the models, so a test has to queue the user reply before it calls
// script_token.
class ExchangeTest : public CredentialTest {
 protected:
  void script_token(int status, const std::string& body) {
    remotes_.github_api.enqueue(FakeResponse::json(status, body));
  }
  // `extra` is pasted in after expires_at, so it must bring its own leading comma.
  std::string envelope(const std::string& extra = "") {
    return std::string(R"({"token": ")") + kCopilotToken + R"(", "expires_at": 1900000000)" + extra + "}";
  }

  // Every error text and every request: the tokens only in Authorization headers.
  void expect_tokens_kept(const std::string& error_text) {
    testing::expect_no_secret(error_text, {kGithubToken, kCopilotToken});
    // Searches the target and body of the requests received so far in the test. Headers are left
    // out on purpose, because the tokens belong there.
    for (auto* server : {&remotes_.github_api, &remotes_.copilot_api}) {
      for (const auto& request : server->requests()) {
        testing::expect_no_secret(request.target + request.body, {kGithubToken, kCopilotToken});
      }
    }
  }
};

TEST_F(ExchangeTest, FullExchangeAgainstThePublicAuthority) {
  remotes_.github_api.enqueue(FakeResponse::json(200, R"({"login": "octo"})"));
  // refresh_in competes with expires_at here, the endpoint ends in two slashes, and "extra" is a
  // field the parser has to ignore.
  script_token(200, envelope(R"(, "refresh_in": 1500, "organization_list": ["o1"], "enterprise_list": [], "sku": "pro",
      "endpoints": {"api": ")" +
                             remotes_.copilot_api.base_url() + R"(//", "proxy": "p"}, "extra": 1)"));
  remotes_.copilot_api.enqueue(FakeResponse::json(200, R"([{"id": "m1"}, {"id": "m2"}, {"id": "m1"}])"));
  // The exchange reads the real clock, so the expiry can only be pinned between a reading taken
  // before the call and one taken after it.
  std::int64_t before = core::time::Instant::now().unix_millis();
  CopilotRuntimeSession session = exchange_github_token_for_copilot_session(" GitHub.com/ ", kGithubToken);
  std::int64_t after = core::time::Instant::now().unix_millis();

  EXPECT_EQ(session.copilot_token, kCopilotToken);
  EXPECT_EQ(session.login, "octo");
  // refresh_in wins over expires_at: 1500 s plus a margin of 60 s is 1560 s, or 1,560,000 ms from
  // now. The envelope's expires_at of 1900000000 plays no part.
  EXPECT_GE(session.expires_at_ms, before + 1'560'000);
  EXPECT_LE(session.expires_at_ms, after + 1'560'000);
  // The announced address is kept as it came, slashes included. They are cut only when a request
  // is built, which is why the target below is "/models".
  EXPECT_EQ(session.api_base_url, remotes_.copilot_api.base_url() + "//");
  // Model ids keep the server's order and their duplicates.
  EXPECT_EQ(session.models, (std::vector<std::string>{"m1", "m2", "m1"}));
  EXPECT_EQ(session.organization_list, std::vector<std::string>{"o1"});
  EXPECT_EQ(session.sku, "pro");

  auto github = remotes_.github_api.requests();
  // An ASSERT, because the next lines index both requests.
  ASSERT_EQ(github.size(), 2u);
  EXPECT_EQ(github[0].path, "/user");
  EXPECT_EQ(github[1].path, "/copilot_internal/v2/token");
  for (const auto& r : github) {
    // GitHub gets the scheme "token" with the GitHub token; the Copilot server gets "Bearer" with
    // the exchanged one.
    EXPECT_EQ(r.header("Authorization"), std::string("token ") + kGithubToken);
    EXPECT_EQ(r.header("X-GitHub-Api-Version"), "2025-04-01");
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
  auto models = remotes_.copilot_api.requests();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].target, "/models");
  EXPECT_EQ(models[0].header("Authorization"), std::string("Bearer ") + kCopilotToken);
  EXPECT_EQ(models[0].header("OpenAI-Organization"), "github-copilot");
  // The GitHub version header must not go along to the Copilot server.
  EXPECT_FALSE(models[0].header("X-GitHub-Api-Version"));
  // A success has no error text, so this call searches just the requests.
  expect_tokens_kept("");
}

TEST_F(ExchangeTest, TokenStatusesCarryTheirHints) {
  // 401 and 403 have hints of their own; 500 shows the general one.
  const std::pair<int, const char*> cases[] = {
      {401, "GitHub accepted the device login, but the Copilot token exchange was unauthorized. Try logging in again."},
      {403, "This GitHub account may not have Copilot enabled, or org/enterprise policy may block Copilot access."},
      {500, "GitHub rejected the Copilot token exchange."},
  };
  for (const auto& [status, hint] : cases) {
    SCOPED_TRACE(status);
    // The exchange starts from the user request in each round, so each round needs a fresh user
    // reply ahead of the token reply.
    remotes_.github_api.enqueue(FakeResponse::json(200, R"({"login": "octo"})"));
    // The server echoes the token it was sent: it must not reach the error text.
    script_token(status, std::string(R"({"message": "rejected )") + kGithubToken + R"("})");
    try {
      exchange_github_token_for_copilot_session("github.com", kGithubToken);
      ADD_FAILURE();
    } catch (const OAuthError& e) {
      // These two checks are ASSERTs because a null pointer would be dereferenced right after
      // them.
      ASSERT_NE(e.provider_error(), nullptr);
      const auto* http = e.provider_error()->http();
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(http->status, status);
      EXPECT_EQ(http->operation, "Copilot token exchange");
      EXPECT_EQ(http->hint, hint);
      expect_tokens_kept(e.what());
    }
  }
  // Counted over all three rounds: a refused token ends the exchange before the models are asked
  // for.
  EXPECT_EQ(remotes_.copilot_api.request_count(), 0u);
}

TEST_F(ExchangeTest, BestEffortStepsAreDropped) {
  // The user and models replies vary while the token reply stays valid, so a failure in either
  // must cost just its own field: no login, or an empty model list.
  struct Case {
    FakeResponse user;
    FakeResponse models;
    std::optional<std::string> login;
    std::vector<std::string> ids;
  };
  // A blank login counts as none, yet " me " is kept with its blanks. Models may come as a bare
  // array or under "data", and entries without an id are skipped. Error statuses and unreadable
  // bodies give the same result as missing data.
  std::vector<Case> cases = {
      {FakeResponse::json(404, "{}"), FakeResponse::json(200, R"({"data": [{"id": "a"}]})"), std::nullopt, {"a"}},
      {FakeResponse::json(200, R"({"login": "  "})"),
       FakeResponse::json(200, R"({"object": "list"})"),
       std::nullopt,
       {}},
      {FakeResponse::text(200, "<html>"), FakeResponse::json(200, R"([{"name": "no id"}])"), std::nullopt, {}},
      {FakeResponse::json(200, R"({"login": " me "})"), FakeResponse::text(200, "not json"), " me ", {}},
      {FakeResponse::json(200, R"({"login": "me"})"), FakeResponse::json(500, "{}"), "me", {}},
  };
  for (auto& c : cases) {
    remotes_.github_api.enqueue(c.user);
    script_token(200, envelope(R"(, "endpoints": {"api": ""})"));
    remotes_.copilot_api.enqueue(c.models);
    CopilotRuntimeSession session = exchange_github_token_for_copilot_session("github.com", kGithubToken);
    EXPECT_EQ(session.login, c.login);
    EXPECT_EQ(session.models, c.ids);
    // An empty announced endpoint counts as none.
    EXPECT_EQ(session.api_base_url, remotes_.copilot_api.base_url());
    // Without refresh_in, the envelope's expires_at is used, turned from seconds into
    // milliseconds: 1900000000 times 1000.
    EXPECT_EQ(session.expires_at_ms, 1'900'000'000'000);
  }
  // The models are requested in each case, also after the user step failed.
  EXPECT_EQ(remotes_.copilot_api.request_count(), cases.size());
}

TEST_F(ExchangeTest, MalformedEnvelopesAndBadAuthorities) {
  remotes_.github_api.enqueue(FakeResponse::json(200, R"({"login": "octo"})"));
  // The token is present but expires_at is not. Unlike the user and models steps, the envelope is
  // required, so the exchange throws.
  script_token(200, std::string(R"({"token": ")") + kCopilotToken + R"("})");
  try {
    exchange_github_token_for_copilot_session("github.com", kGithubToken);
    ADD_FAILURE();
  } catch (const OAuthError& e) {
    // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(
        std::string(e.what()).rfind("Failed to parse GitHub Copilot token envelope: missing field `expires_at`", 0), 0u)
        << e.what();
    expect_tokens_kept(e.what());
  }
  // Counted after the first failure, so that an unchanged total shows the blank authority was
  // refused before any request went out.
  std::size_t sent = remotes_.total_requests();
  EXPECT_THROW(exchange_github_token_for_copilot_session("  ", kGithubToken), OAuthError);
  EXPECT_EQ(remotes_.total_requests(), sent);
}

TEST_F(ExchangeTest, TransportFailureNamesTheStep) {
  remotes_.github_api.enqueue(FakeResponse::json(200, R"({"login": "octo"})"));
  // The user reply succeeds and the second connection closes unanswered, so the error has to name
  // the token step and not the user step.
  FakeResponse drop;
  drop.close_without_response = true;
  remotes_.github_api.enqueue(drop);
  try {
    exchange_github_token_for_copilot_session("github.com", kGithubToken);
    ADD_FAILURE();
  } catch (const OAuthError& e) {
    ASSERT_NE(e.provider_error(), nullptr);
    // get_if gives null when the payload holds another kind of error, such as an HTTP status, and
    // the ASSERT below then stops the test.
    const auto* transport = std::get_if<provider::ProviderTransportError>(&e.provider_error()->payload());
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->operation, "Copilot token exchange");
    EXPECT_EQ(transport->provider, "github-copilot");
    expect_tokens_kept(e.what());
  }
}

TEST_F(ExchangeTest, ClientSecretFromTheEnvironment) {
  // Needs both variables unset, so it has to stay ahead of the set_env calls.
  EXPECT_EQ(github_client_secret(), std::nullopt);
  // A variable of blanks counts as unset and the second name is tried. The value found is returned
  // untrimmed.
  set_env("GITHUB_COPILOT_CLIENT_SECRET", "   ");
  set_env("GH_COPILOT_CLIENT_SECRET", " s2 ");
  EXPECT_EQ(github_client_secret(), " s2 ");
  // Once the first name holds text it wins, although the second is still set.
  set_env("GITHUB_COPILOT_CLIENT_SECRET", " s1");
  EXPECT_EQ(github_client_secret(), " s1");
}

}  // namespace
}  // namespace tamsu::runtime::oauth

// The token endpoints' and GitHub's replies, the account id inside a ChatGPT
// token, the expiry arithmetic and the GitHub status check.

#include "tamsu/runtime/credentials/records.hpp"

#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/runtime/credentials/token_refresh.hpp"
#include "tamsu/testing/fake_http_server.hpp"

namespace tamsu::runtime::oauth {
namespace {

using core::json::ReadError;

using core::text::encode_base64url;

// Builds a token of three dot-separated parts. The tests vary only the claims in the middle; the
// header and the last part are fixed filler.
std::string jwt(const std::string& claims) {
  return encode_base64url(R"({"alg":"none"})") + "." + encode_base64url(claims) + ".sig";
}

// A case has either an expected value or an error. When expected is empty, error must not be null,
// because it is passed to std::string::find.
struct TokenCase {
  const char* body;
  RefreshTokenRule rule;
  std::optional<TokenResponse> expected;
  const char* error;  // part of the reader's message
};

TEST(TokenResponse, ReadsBothProvidersReplies) {
  // A missing expires_in reads as 0, and a missing refresh token as empty text where the rule is
  // Optional. Unknown fields are skipped but a repeated one is refused. An array is read by
  // position, so ["a"] fills just the access token and fails once a refresh token is required. An
  // expires_in of 1.5 is an error and is not rounded.
  const TokenCase cases[] = {
      {R"({"access_token": "a", "refresh_token": "r", "expires_in": 60})", RefreshTokenRule::Required,
       TokenResponse{"a", "r", 60}, nullptr},
      {R"({"access_token": "a"})", RefreshTokenRule::Optional, TokenResponse{"a", "", 0}, nullptr},
      {R"({"access_token": "a"})", RefreshTokenRule::Required, std::nullopt, "missing field `refresh_token`"},
      {R"({"access_token": "a", "refresh_token": "r", "id_token": "x", "scope": "s"})", RefreshTokenRule::Required,
       TokenResponse{"a", "r", 0}, nullptr},
      {R"({"access_token": "a", "access_token": "b", "refresh_token": "r"})", RefreshTokenRule::Required, std::nullopt,
       "duplicate field `access_token`"},
      {R"(["a"])", RefreshTokenRule::Optional, TokenResponse{"a", "", 0}, nullptr},
      {R"(["a"])", RefreshTokenRule::Required, std::nullopt, "struct TokenResponse with 3 elements"},
      {R"("a")", RefreshTokenRule::Required, std::nullopt, "expected struct TokenResponse"},
      {R"({"access_token": "a", "expires_in": 1.5})", RefreshTokenRule::Optional, std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.expected) {
      EXPECT_EQ(parse_token_response(c.body, c.rule), *c.expected);
      continue;
    }
    try {
      parse_token_response(c.body, c.rule);
      // Reached only when the reader accepted a reply that it should have refused.
      ADD_FAILURE() << "read";
    } catch (const ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(GithubReplies, AccessTokenUserAndModels) {
  // A null refresh_token reads as absent, the same as if the field were not there.
  auto reply = parse_access_token_response(
      R"({"access_token": "gho", "refresh_token": null, "expires_in": 28800, "scope": "", "token_type": "bearer"})");
  EXPECT_EQ(reply.access_token, "gho");
  EXPECT_EQ(reply.refresh_token, std::nullopt);
  EXPECT_EQ(reply.expires_in, 28800);
  try {
    // Seven elements are one short of the eight expected. All of them are null, so the complaint
    // is about the length and not about a value.
    parse_access_token_response(R"([null, null, null, null, null, null, null])");
    ADD_FAILURE();
  } catch (const ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("struct AccessTokenResponse with 8 elements"), std::string::npos) << e.what();
  }
  EXPECT_EQ(parse_user_info_response(R"({"login": null, "id": 1})").login, std::nullopt);
  // Unlike the token reply, an empty array is refused here, although a null login is accepted.
  EXPECT_THROW(parse_user_info_response("[]"), ReadError);
  EXPECT_THROW(parse_user_info_response("5"), ReadError);

  // Ids keep their order and duplicates are not merged. A reply without "data", or an empty array,
  // gives an empty list, but one entry without an id fails the whole read.
  EXPECT_EQ(read_models_response(nlohmann::json::parse(R"({"data": [{"id": "a"}, {"id": "a"}]})")),
            (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(read_models_response(nlohmann::json::parse(R"({"object": "list"})")).empty());
  EXPECT_TRUE(read_models_response(nlohmann::json::array()).empty());
  EXPECT_THROW(read_models_response(nlohmann::json::parse(R"({"data": [{"name": "x"}]})")), ReadError);
  // This reader takes the bare list, with each entry as an object or as an array by position. The
  // object wrapped around "data" belongs to read_models_response and is refused here.
  EXPECT_EQ(read_model_entries(nlohmann::json::parse(R"([{"id": "x"}, ["y"]])")), (std::vector<std::string>{"x", "y"}));
  EXPECT_THROW(read_model_entries(nlohmann::json::parse(R"({"data": []})")), ReadError);
}

TEST(AccountId, FromTheTokenClaims) {
  // The id is found at the top level or, under either of two names, inside the nested auth claim.
  // A value that is not a string gives nullopt.
  EXPECT_EQ(extract_account_id(jwt(R"({"chatgpt_account_id": "top"})")), "top");
  EXPECT_EQ(extract_account_id(jwt(R"({"https://api.openai.com/auth": {"account_id": "inner"}})")), "inner");
  EXPECT_EQ(extract_account_id(jwt(R"({"https://api.openai.com/auth": {"chatgpt_account_id": "inner2"}})")), "inner2");
  EXPECT_EQ(extract_account_id(jwt(R"({"chatgpt_account_id": 5})")), std::nullopt);
  EXPECT_EQ(extract_account_id("onepiece"), std::nullopt);
  // The claims themselves are good, but the trailing "=" signs make the part unreadable. Like the
  // other malformed tokens, this one gives nullopt and no exception.
  std::string padded = encode_base64url("x") + "." + encode_base64url(R"({"chatgpt_account_id":"p"})") + "==";
  EXPECT_EQ(extract_account_id(padded), std::nullopt);
  EXPECT_EQ(extract_account_id("a." + encode_base64url("not json")), std::nullopt);
}

TEST(Expiry, BufferedAndSaturating) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The expiry is set 300 seconds early: 3600 s leaves 3300 s, or 3'300'000 ms. A lifetime of 300
  // s or less, even a negative one, gives the current time and never an earlier one.
  EXPECT_EQ(buffered_expiry_ms(1'000, 3600), 1'000 + 3'300'000);
  EXPECT_EQ(buffered_expiry_ms(1'000, 300), 1'000);
  EXPECT_EQ(buffered_expiry_ms(1'000, 200), 1'000);
  EXPECT_EQ(buffered_expiry_ms(1'000, 0), 1'000);
  EXPECT_EQ(buffered_expiry_ms(1'000, -50), 1'000);
  EXPECT_EQ(buffered_expiry_ms(1'700'000'000'000, kMax), kMax);
  // Shows the order of the steps. The conversion to milliseconds saturates at kMax first, then
  // 300'000 is taken off and the 1'000 added, giving kMax - 299'000. With the larger start time
  // one line up, that last addition overflows and is capped at kMax.
  EXPECT_EQ(buffered_expiry_ms(1'000, kMax), kMax - 299'000);
  EXPECT_EQ(buffered_expiry_ms(kMax - 5, 400), kMax);
}

TEST(RefreshBody, SortedKeysWhateverTheToken) {
  // The quote inside the token has to come out escaped, and the keys in alphabetical order, so
  // that the body is the same text each time.
  EXPECT_EQ(
      core::json::to_text(refresh_token_body("z\"y")),
      R"({"client_id":"4f7b8e21-0c3a-4d6e-9b15-a7e2c0d94b38","grant_type":"refresh_token","refresh_token":"z\"y"})");
  EXPECT_EQ(kChatgptClientId.size(), 28u);
  EXPECT_EQ(kGithubCopilotClientId.size(), 20u);
}

TEST(RequireGithubSuccess, PassesOnly2xx) {
  tamsu::testing::FakeHttpServer server;
  core::http::HttpClient client;
  // 299 and 300 sit on either side of the limit. Redirects and 304 count as failures just like
  // 404.
  for (int status : {200, 299, 300, 304, 404}) {
    server.enqueue(tamsu::testing::FakeResponse::json(status, R"({"message": "m-secret"})"));
    core::http::HttpRequest request;
    request.url = server.url("/s");
    auto sent = client.send(request, core::CancellationToken());
    // Any reply that arrives counts as sent, including a 404; judging the status is left to
    // require_github_success.
    ASSERT_TRUE(sent);
    // The reply body contains this word, so an error message that quoted the body unredacted would
    // fail the last check below.
    const std::string sensitive[] = {"secret"};
    if (status < 300) {
      EXPECT_NO_THROW(require_github_success(sent.response(), "step", sensitive)) << status;
      continue;
    }
    try {
      require_github_success(sent.response(), "step", sensitive);
      ADD_FAILURE() << status;
    } catch (const OAuthError& e) {
      // Asserted rather than expected, because the lines below dereference both pointers.
      ASSERT_NE(e.provider_error(), nullptr);
      ASSERT_NE(e.provider_error()->http(), nullptr);
      EXPECT_EQ(e.provider_error()->http()->status, status);
      EXPECT_EQ(e.provider_error()->http()->provider, "github-copilot");
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tamsu::runtime::oauth

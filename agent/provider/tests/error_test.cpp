/*
 * Pins down what becomes of a provider failure: how long to wait, whether to try again and which
 * text to show. The tests climb from small parsers of delays, codes and messages to whole errors
 * built from an HTTP response, a stream message or a transport failure. Many are tables of input
 * and expected value that print the input on failure, so that the row can be found. response()
 * supplies the failed HTTP answers and http_of() opens the HTTP part of the resulting error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tamsu/core/error.hpp"
#include "tamsu/provider/error.hpp"

namespace tamsu::provider {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

ErrorResponse response(std::uint16_t status, Headers headers, std::string body) {
  ErrorResponse r;
  r.status = status;
  // The query is there to be removed: the display test expects this URL without it.
  r.url = "https://api.example.com/v1/chat/completions?api-version=2";
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

ProviderHttpError http_of(const ProviderError& e) {
  EXPECT_NE(e.http(), nullptr);
  // Returns a copy, so it can be used on a temporary error. If the error is of another kind, the
  // expectation above records the failure and the default value avoids dereferencing null.
  return e.http() ? *e.http() : ProviderHttpError{};
}

TEST(RetryDelays, Headers) {
  // The millisecond header wins when both are present: 1500, not 10000.
  EXPECT_EQ(retry_after_ms(Headers{{"retry-after-ms", "1500"}, {"Retry-After", "10"}}), 1500u);
  EXPECT_EQ(retry_after_ms(Headers{{"Retry-After", "10"}}), 10000u);
  EXPECT_EQ(retry_after_ms(Headers{{"Retry-After", "+3"}}), 3000u);
  // A date that has already passed gives no delay, which is different from a delay of zero.
  EXPECT_EQ(retry_after_ms(Headers{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), std::nullopt);
  EXPECT_EQ(retry_after_ms(Headers{{"retry-after-ms", "soon"}}), std::nullopt);
  // An unreadable millisecond header does not hide the other one: "soon" is passed over and 2
  // seconds give 2000.
  EXPECT_EQ(retry_after_ms(Headers{{"retry-after-ms", "soon"}, {"Retry-After", "2"}}), 2000u);
  // The number does not fit into 64 bits, so the result stops at the maximum instead of wrapping
  // around.
  EXPECT_EQ(retry_after_ms(Headers{{"Retry-After", "99999999999999999999"}}), UINT64_MAX);
  EXPECT_EQ(retry_after_ms(Headers{}), std::nullopt);
}

TEST(RetryDelays, HttpDatesInAllThreeForms) {
  // The dates below are measured against this instant, so 08:49:47 lies 10 seconds ahead and gives
  // 10000.
  const std::int64_t now = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(http_date_delay_ms("Sun, 06 Nov 1994 08:49:47 GMT", now), 10000u);
  // The two-digit year must be taken as 1994 for the difference to come out at 60 seconds.
  EXPECT_EQ(http_date_delay_ms("Sunday, 06-Nov-94 08:50:37 GMT", now), 60000u);
  // This form pads the day with a space and names no zone; it is read as GMT like the others.
  EXPECT_EQ(http_date_delay_ms("Sun Nov  6 08:49:38 1994", now), 1000u);
  // A date equal to now gives no delay, not zero.
  EXPECT_EQ(http_date_delay_ms("Sun, 06 Nov 1994 08:49:37 GMT", now), std::nullopt);
  EXPECT_EQ(http_date_delay_ms("tomorrow", now), std::nullopt);
}

TEST(RetryDelays, DurationLiteralsAndMessages) {
  struct C {
    std::string text;
    std::optional<std::uint64_t> ms;
  };
  // The unit is required and must touch the number, while blanks around the whole literal and an
  // upper-case unit are accepted. 0.0004s is 0.4 ms and gives 1, so a tiny delay does not vanish,
  // but an exact zero counts as no delay.
  for (const auto& c : std::vector<C>{{"1.5s", 1500},
                                      {"250ms", 250},
                                      {"0.0004s", 1},
                                      {" 2S ", 2000},
                                      {"0s", std::nullopt},
                                      {"30", std::nullopt},
                                      {"2 s", std::nullopt},
                                      {"1m", std::nullopt},
                                      {"1.2.3s", std::nullopt},
                                      {".s", std::nullopt}}) {
    EXPECT_EQ(parse_duration_literal_ms(c.text), c.ms) << c.text;
  }
  // The delay is found in the middle of a sentence and in spite of the capital R: 2.5s gives 2500.
  EXPECT_EQ(extract_retry_delay_ms("Rate limited, please Retry in 2.5s thanks"), 2500u);
  EXPECT_EQ(extract_retry_delay_ms("please retry later"), std::nullopt);
}

TEST(RetryDelays, GoogleBodies) {
  // Both entries carry a retryDelay, and the wrong one comes first. A search that ignored "@type"
  // would return 99000 instead of 17000.
  auto body = nlohmann::json::parse(R"({"error":{"code":429,"details":[
      {"@type":"type.googleapis.com/google.rpc.ErrorInfo","retryDelay":"99s"},
      {"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"17s"}]}})");
  EXPECT_EQ(google_retry_delay_ms(body), 17000u);
  EXPECT_EQ(google_retry_delay_ms(nlohmann::json::parse(R"({"error":{"retry_delay":"3s"}})")), 3000u);
  EXPECT_EQ(google_retry_delay_ms(nlohmann::json::parse(R"({"message":"x"})")), std::nullopt);
  // The same body gives no delay under the OpenAi style, so the envelope has to match the
  // provider.
  EXPECT_EQ(provider_retry_delay_ms(ErrorEnvelope::OpenAi, body.dump()), std::nullopt);
  EXPECT_EQ(provider_retry_delay_ms(ErrorEnvelope::Google, "not json"), std::nullopt);

  // Without a header the delay from the body fills the field.
  auto e = http_of(http_error_from_response(response(429, {}, body.dump()), "google", "streamGenerateContent",
                                            ErrorEnvelope::Google, {}));
  EXPECT_EQ(e.retry_after_ms, 17000u);
  // The header takes precedence over the body, even though it asks for the shorter wait: 1000, not
  // 17000.
  auto with_header = http_of(http_error_from_response(response(429, {{"retry-after", "1"}}, body.dump()), "google",
                                                      "streamGenerateContent", ErrorEnvelope::Google, {}));
  EXPECT_EQ(with_header.retry_after_ms, 1000u);
}

TEST(Retryability, CodesAndMessages) {
  struct C {
    std::string code;
    Retryability r;
  };
  // Codes are compared without regard to case or outer blanks. A numeric code is judged like an
  // HTTP status, so 429 and +503 are retried and 501 is not. 99999 is no status and stays Unknown,
  // as do an empty and an unfamiliar code.
  for (const auto& c : std::vector<C>{{"invalid_api_key", Retryability::No},
                                      {"Rate_Limit_Exceeded", Retryability::Yes},
                                      {" overloaded_error ", Retryability::Yes},
                                      {"429", Retryability::Yes},
                                      {"+503", Retryability::Yes},
                                      {"501", Retryability::No},
                                      {"99999", Retryability::Unknown},
                                      {"", Retryability::Unknown},
                                      {"something_else", Retryability::Unknown}}) {
    EXPECT_EQ(retryability_for_error_code(c.code), c.r) << c.code;
  }
  struct M {
    std::string text;
    bool retryable;
  };
  // A status number in the text outweighs the words: 404 is not retried although "rate limit"
  // follows. 70000 is too large to be a status, so there the word "overloaded" decides.
  for (const auto& m : std::vector<M>{
           {"Provider error: unexpected status 503 Service Unavailable: down", true},
           {"HTTP 404 rate limit", false},
           {"http error 529", true},
           {"Socket hang up", true},
           {"The request TIMED OUT", true},
           {"HTTP 70000 overloaded", true},
           {"invalid request", false},
       }) {
    EXPECT_EQ(is_retryable_error_message(m.text), m.retryable) << m.text;
  }
}

TEST(HttpErrors, RetryabilityFollowsCodeThenStatus) {
  auto make = [](std::uint16_t status, std::string body) {
    return http_error_from_response(response(status, {}, std::move(body)), "openai", "chat completions",
                                    ErrorEnvelope::OpenAi, {});
  };
  EXPECT_FALSE(make(400, R"({"error":{"code":"invalid_api_key","message":"bad"}})").is_retryable());
  // The recognised code decides here, although the status is 400.
  EXPECT_TRUE(make(400, R"({"error":{"code":"rate_limit_exceeded","message":"slow"}})").is_retryable());
  EXPECT_TRUE(make(503, "").is_retryable());
  // Not every 5xx status is worth another try: 501 is excluded, while 500 and 503 are retried.
  EXPECT_FALSE(make(501, "").is_retryable());
  // An unfamiliar code has no verdict of its own, so the status 500 decides.
  EXPECT_TRUE(make(500, R"({"error":{"code":"weird","type":"x"}})").is_retryable());
}

TEST(HttpErrors, EnvelopeStyles) {
  struct C {
    ErrorEnvelope style;
    std::string body;
    std::optional<std::string> message;
    std::optional<std::string> code;
  };
  // Shows the fallbacks of each style. OpenAi uses the type when there is no code, and a message
  // that is not a string is passed over in favour of the outer one, hence "top". Google prefers
  // the status to the code. Numeric codes become text, as in "429" and "1.5". An array, plain text
  // or a blank message leaves the field empty and does not fail.
  const std::vector<C> cases = {
      {ErrorEnvelope::OpenAi, R"({"error":{"message":"m1","type":"t1"}})", "m1", "t1"},
      {ErrorEnvelope::OpenAi, R"({"error":{"message":5,"code":429},"message":"top"})", "top", "429"},
      {ErrorEnvelope::Anthropic, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", "busy",
       "overloaded_error"},
      {ErrorEnvelope::Anthropic, R"({"message":"m","error_type":"e"})", "m", "e"},
      {ErrorEnvelope::Google, R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","message":"quota"}})", "quota",
       "RESOURCE_EXHAUSTED"},
      {ErrorEnvelope::Google, R"({"error":{"code":1.5}})", std::nullopt, "1.5"},
      {ErrorEnvelope::OAuth, R"({"error":"invalid_grant","error_description":"expired"})", "expired", "invalid_grant"},
      {ErrorEnvelope::OpenAi, "  \n[1,2]", std::nullopt, std::nullopt},
      {ErrorEnvelope::OpenAi, "oops", std::nullopt, std::nullopt},
      {ErrorEnvelope::OpenAi, R"({"error":{"message":"   "}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = parse_provider_envelope_with_sensitive_values(c.style, c.body, {});
    EXPECT_EQ(f.message, c.message) << c.body;
    EXPECT_EQ(f.code, c.code) << c.body;
  }
}

TEST(HttpErrors, DisplayTextWithRedaction) {
  const std::vector<std::string> secrets = {"sk-live-0123456789"};
  // The server repeats the secret inside its message, so the replacement must take out just that
  // value and keep the words around it.
  auto e = http_error_from_response(
      response(429, {{"x-request-id", "req_1"}, {"retry-after", "2"}},
               R"({"error":{"message":"key sk-live-0123456789 over quota","code":"rate_limit_exceeded"}})"),
      "openai", "chat completions", ErrorEnvelope::OpenAi, secrets);
  // The parts come in a fixed order: status with its reason, message, URL without the query, then
  // the request id taken from the header.
  EXPECT_EQ(e.display(),
            "unexpected status 429 Too Many Requests: key [redacted] over quota, "
            "url: https://api.example.com/v1/chat/completions, request id: req_1");
  EXPECT_EQ(e.retry_after_ms(), 2000u);
  EXPECT_TRUE(e.is_retryable());
  auto hinted = ProviderError(e.http()->with_hint("Sign in again"));
  // The hint goes to the very end as its own sentence; 15 is the length of ". Sign in again".
  EXPECT_EQ(hinted.display().substr(hinted.display().size() - 15), ". Sign in again");
  // A blank hint removes the one set before instead of leaving it in place.
  EXPECT_FALSE(ProviderError(hinted.http()->with_hint("  ")).http()->hint.has_value());

  // 529 has no standard reason phrase and the body is empty, so placeholders stand in for both.
  // The empty provider and operation names are replaced as well.
  auto unknown = http_error_from_response(response(529, {}, ""), "", "", ErrorEnvelope::Anthropic, {});
  EXPECT_EQ(unknown.display().substr(0, 52), "unexpected status 529 <unknown status code>: Unknown");
  EXPECT_EQ(unknown.http()->provider, "unknown provider");
  EXPECT_EQ(unknown.http()->operation, "provider request");

  core::TamsuError converted = e.to_tamsu_error();
  EXPECT_EQ(converted.kind(), core::TamsuError::Kind::Provider);
  // Equal texts also mean that the secret stays redacted after the conversion.
  EXPECT_EQ(converted.display(), e.display());
}

TEST(HttpErrors, CloudflareBlockPage) {
  // The body is empty, so the block has to be recognised without any page text, from the status
  // and the headers.
  auto r = response(403, {{"Content-Type", "text/html; charset=utf-8"}, {"cf-ray", "8f00aa11bb22-LHR"}}, "");
  r.body_truncated = true;
  auto e = http_of(http_error_from_response(r, "anthropic", "messages", ErrorEnvelope::Anthropic, {}));
  EXPECT_EQ(e.message, "Unknown error");
  EXPECT_TRUE(e.cloudflare_block);
  EXPECT_TRUE(e.body_truncated);
  std::string text = ProviderError(e).display();
  // The ray id closes the text; 26 is the length of the expected ending.
  EXPECT_EQ(text.substr(text.size() - 26), ", cf-ray: 8f00aa11bb22-LHR");

  // Markup is not quoted as the message even when no content type announces it, and an HTML page
  // alone does not count as a Cloudflare block.
  auto html_body = http_of(http_error_from_response(response(502, {}, "<html><body>Bad gateway</body></html>"), "x",
                                                    "y", ErrorEnvelope::OpenAi, {}));
  EXPECT_EQ(html_body.message, "Unknown error");
  EXPECT_FALSE(html_body.cloudflare_block);
}

TEST(StreamErrors, MessageCodeRetryabilityDelay) {
  auto e = ProviderError::stream_with_sensitive_values("anthropic", "messages stream", "please retry in 2.5s",
                                                       std::nullopt, {});
  // A delay and a retry are separate questions: 2500 ms is read from the text, yet these words
  // without a code do not make the error retryable.
  EXPECT_FALSE(e.is_retryable());
  EXPECT_EQ(e.retry_after_ms(), 2500u);
  auto overloaded = ProviderError::stream_with_sensitive_values("anthropic", "messages stream", "please retry in 2.5s",
                                                                "overloaded_error", {});
  EXPECT_TRUE(overloaded.is_retryable());
  // The code settles it before the message is considered; "Overloaded" under an unfamiliar code
  // would be retried, as the next case shows.
  auto by_code_no = ProviderError::stream_with_sensitive_values("p", "o", "Overloaded", "invalid_request_error", {});
  EXPECT_FALSE(by_code_no.is_retryable());
  auto unknown_code = ProviderError::stream_with_sensitive_values("p", "o", "server overloaded", "mystery", {});
  EXPECT_TRUE(unknown_code.is_retryable());

  // A blank code is stored as no code. The default operation is "provider stream" here, whereas
  // HTTP errors use "provider request".
  auto empty = ProviderError::stream_with_sensitive_values("", "", std::nullopt, "  ", {});
  EXPECT_EQ(empty.display(), "Unknown error");
  EXPECT_EQ(empty.stream()->code, std::nullopt);
  EXPECT_EQ(empty.stream()->provider, "unknown provider");
  EXPECT_EQ(empty.stream()->operation, "provider stream");

  const std::vector<std::string> secrets = {"acct-secret-77"};
  auto redacted =
      ProviderError::stream_with_sensitive_values("p", "o", "account acct-secret-77 failed", std::nullopt, secrets);
  EXPECT_EQ(redacted.display(), "account [redacted] failed");
}

TEST(OtherErrors, TransportCancelledOther) {
  struct C {
    TransportFailure failure;
    std::string text;
    bool retryable;
  };
  // Send and Other show the same text but differ in whether they are retried, so the decision
  // cannot be made from the text.
  for (const auto& c : std::vector<C>{
           {TransportFailure::Timeout, "provider request timed out", true},
           {TransportFailure::Connect, "could not connect to provider", true},
           {TransportFailure::Send, "provider request failed", true},
           {TransportFailure::ReadBody, "provider response stream failed", true},
           {TransportFailure::Other, "provider request failed", false},
       }) {
    // The URL carries a user, a password and a query. Scheme, host and path are all that may reach
    // the text.
    auto e = ProviderError::from_transport("openai", "responses", "https://a:b@host.example/v1?x=1", c.failure);
    EXPECT_EQ(e.display(), c.text + ", url: https://host.example/v1");
    EXPECT_EQ(e.is_retryable(), c.retryable) << c.text;
  }
  EXPECT_EQ(ProviderError::from_transport("p", "o", "", TransportFailure::Other).display(),
            "provider request failed, url: <redacted url>");

  auto cancelled = ProviderError::cancelled();
  EXPECT_EQ(cancelled.display(), "Request cancelled");
  EXPECT_FALSE(cancelled.is_retryable());
  EXPECT_EQ(cancelled.debug(), "Cancelled");

  // The flag is kept as passed in, while the empty message is replaced, and the debug text shows
  // the replacement.
  auto other = ProviderError::other("", true);
  EXPECT_EQ(other.display(), "Unknown error");
  EXPECT_TRUE(other.is_retryable());
  EXPECT_EQ(other.debug(), "Other { message: \"Unknown error\", retryable: true }");
}

}  // namespace
}  // namespace tamsu::provider

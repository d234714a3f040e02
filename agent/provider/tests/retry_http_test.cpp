// The retry loop and error responses against a real HTTP exchange on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tamsu/core/http/client.hpp"
#include "tamsu/provider/retry.hpp"
#include "tamsu/testing/fake_http_server.hpp"

namespace tamsu::provider {
namespace {

using core::http::HttpClient;
using core::http::HttpRequest;
using core::http::HttpResponse;
using testing::FakeHttpServer;
using testing::FakeResponse;
using Clock = std::chrono::steady_clock;
using Result = std::variant<HttpResponse, ProviderError>;

// One attempt as every client makes it: a fresh POST, 2xx is success.
Result attempt(const HttpClient& client, const std::string& url, const core::CancellationToken& cancel,
               const std::vector<std::string>& secrets) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = "{}";
  auto sent = client.send(req, cancel);
  // Without a response there is no status or body to report, so the error is built from the
  // transport failure alone.
  if (!sent) return ProviderError::from_transport("openai", "chat completions", url, sent.error());
  HttpResponse response = sent.take_response();
  if (response.status() >= 200 && response.status() < 300) return response;
  // The error body is read inside this call, so its size limit and deadline apply here.
  return unexpected_response_with_sensitive_values(response, "openai", "chat completions", ErrorEnvelope::OpenAi,
                                                   secrets);
}

// Runs one scripted exchange and returns the HTTP part of the resulting error. The URL carries a
// key in its query and the list of secrets is empty, so a test can check that the key is removed
// without being named.
ProviderHttpError error_for(FakeResponse scripted) {
  FakeHttpServer server;
  server.enqueue(std::move(scripted));
  HttpClient client;
  auto r = attempt(client, server.url("/v1/chat/completions?key=secret"), {}, {});
  EXPECT_EQ(r.index(), 1u);
  // The ASSERT macros return without a value and cannot be used in this function. A wrong outcome
  // is recorded above, and an empty error is returned so that the variant is not misread.
  if (r.index() != 1 || !std::get<1>(r).http()) return {};
  return *std::get<1>(r).http();
}

TEST(HttpRetry, RetriesARateLimitThenSucceeds) {
  FakeHttpServer server;
  // The server asks for a wait of 30 ms, and the Retrying event below must report that delay.
  server.enqueue(FakeResponse::json(429, R"({"error":{"message":"slow down","type":"rate_limit_error"}})",
                                    {{"retry-after-ms", "30"}, {"x-request-id", "req_9"}}));
  server.enqueue(FakeResponse::json(200, R"({"ok":true})"));
  HttpClient client;
  std::vector<ProviderRetryEvent> events;
  core::CancellationToken cancel;
  // Each retry and the final outcome reach the callback, so one failure followed by success gives
  // two events.
  auto r = with_retry(
      RetrySettings{3, 5000, 60000}, cancel, [&](ProviderRetryEvent e) { events.push_back(e); },
      [&] { return attempt(client, server.url("/v1/chat/completions"), cancel, {}); });
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r).status(), 200);
  EXPECT_EQ(server.request_count(), 2u);
  ASSERT_EQ(events.size(), 2u);
  auto retrying = std::get<retry_events::Retrying>(events[0]);
  EXPECT_EQ(retrying.delay_ms, 30u);
  // Compares only the first 53 characters, which are the same on every run; the request id further
  // on is looked for separately.
  EXPECT_EQ(retrying.message.substr(0, 53), "unexpected status 429 Too Many Requests: slow down, u");
  EXPECT_NE(retrying.message.find(", request id: req_9"), std::string::npos);
  EXPECT_TRUE(std::get<retry_events::Finished>(events[1]).succeeded);
}

TEST(HttpRetry, ErrorBodiesAreBounded) {
  // 20000 bytes exceed the limit of 16384. The message becomes "Unknown error" and does not quote
  // the part that was read.
  auto big = error_for(FakeResponse::text(500, std::string(20000, 'x')));
  EXPECT_TRUE(big.body_truncated);
  EXPECT_EQ(big.message, "Unknown error");
  EXPECT_EQ(big.url.find("secret"), std::string::npos);

  // A body of exactly the limit is complete and must not be marked as truncated.
  auto exact = error_for(FakeResponse::text(500, std::string(16384, 'x')));
  EXPECT_FALSE(exact.body_truncated);

  // Chunked framing announces no total length, so at the limit only further reading tells a
  // finished body from a longer one. Four chunks of 4096 bytes just fit, and the one byte added
  // afterwards tips it over.
  FakeResponse chunked = FakeResponse::text(500, "");
  chunked.body = testing::split_every(std::string(16384, 'y'), 4096);
  chunked.framing = testing::Framing::Chunked;
  EXPECT_FALSE(error_for(chunked).body_truncated);

  FakeResponse chunked_more = chunked;
  chunked_more.body.push_back({"z"});
  EXPECT_TRUE(error_for(chunked_more).body_truncated);

  // The connection closes inside the JSON text. That also counts as truncated, and "upstream" is
  // not salvaged from the fragment.
  FakeResponse broken = FakeResponse::json(502, R"({"error":{"message":"upstream)");
  broken.ending = testing::Ending::CloseMidBody;
  auto cut = error_for(broken);
  EXPECT_TRUE(cut.body_truncated);
  EXPECT_EQ(cut.message, "Unknown error");
}

TEST(HttpRetry, HtmlBlockPageIsNotRead) {
  auto e =
      error_for(FakeResponse::text(403, "<html><body>blocked</body></html>",
                                   {{"Content-Type", "text/html; charset=utf-8"}, {"cf-ray", "8f00aa11bb22-LHR"}}));
  EXPECT_EQ(e.message, "Unknown error");
  EXPECT_TRUE(e.cloudflare_block);
  // The page is far below the size limit; the flag is set here because the body was left unread.
  EXPECT_TRUE(e.body_truncated);
  EXPECT_EQ(e.cf_ray, "8f00aa11bb22-LHR");
}

TEST(HttpRetry, AStalledErrorBodyEndsAtTheDeadline) {
  FakeResponse stalled = FakeResponse::json(503, "");
  stalled.body = {{R"({"error":{"message":"partial)"}};
  // The server promises 500 bytes, sends a fragment and then goes quiet without closing, so only a
  // deadline can end the read.
  stalled.declared_length = 500;
  stalled.ending = testing::Ending::Stall;
  auto start = Clock::now();
  auto e = error_for(stalled);
  auto elapsed = Clock::now() - start;
  EXPECT_TRUE(e.body_truncated);
  // The lower bound proves that the reader did wait for more data; the upper one leaves room for a
  // slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
}

TEST(HttpRetry, RefusedConnectionIsARetryableTransportError) {
  std::string url;
  {
    // The server is destroyed at the end of this block, so the saved URL points to a port where it
    // no longer listens.
    FakeHttpServer gone;
    url = gone.url("/v1");
  }
  HttpClient client;
  auto r = attempt(client, url, {}, {});
  ASSERT_EQ(r.index(), 1u);
  const auto& e = std::get<1>(r);
  EXPECT_TRUE(e.is_retryable());
  EXPECT_EQ(e.display().substr(0, 29), "could not connect to provider");
}

TEST(HttpRetry, CancellationStopsTheBackoffWaitPromptly) {
  FakeHttpServer server;
  // Every request gets a 503, so the loop cannot end through a success.
  server.set_fallback(FakeResponse::json(503, R"({"error":{"message":"busy"}})"));
  HttpClient client;
  core::CancellationToken cancel;
  // The token is captured by value, and cancelling the copy also cancels the original, so copies
  // share their state. After 150 ms the first attempt has failed and the loop is in its backoff
  // wait.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel.cancel();
  });
  std::vector<ProviderRetryEvent> events;
  auto start = Clock::now();
  auto r = with_retry(
      RetrySettings{5, 20000, 60000}, cancel, [&](ProviderRetryEvent e) { events.push_back(e); },
      [&] { return attempt(client, server.url("/v1"), cancel, {}); });
  auto waited = Clock::now() - start;
  // Joining comes before the first ASSERT, which may leave the test early; destroying a thread
  // that is still joinable would terminate the program.
  canceller.join();
  ASSERT_EQ(r.index(), 1u);
  EXPECT_TRUE(std::get<1>(r).is_cancelled());
  EXPECT_EQ(server.request_count(), 1u);
  // Allows 200 ms beyond the moment of cancelling, so sleeping through the backoff would fail
  // here.
  EXPECT_LT(waited, std::chrono::milliseconds(150 + 100 + 100));
  // A cancel during the wait is reported as "Retry cancelled", while one during a send, as in the
  // next test, is "Request cancelled".
  EXPECT_EQ(std::get<retry_events::Finished>(events.back()).message, "Retry cancelled");
}

TEST(HttpRetry, CancellationDuringASendIsACancelledRequest) {
  FakeHttpServer server;
  FakeResponse silent = FakeResponse::json(200, "{}");
  // The server holds back even the status line, so the client is still inside send() when the
  // token is cancelled.
  silent.stall_before_head = true;
  server.enqueue(silent);
  HttpClient client;
  core::CancellationToken cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  std::vector<ProviderRetryEvent> events;
  auto r = with_retry(
      RetrySettings{3, 10, 0}, cancel, [&](ProviderRetryEvent e) { events.push_back(e); },
      [&] { return attempt(client, server.url("/v1"), cancel, {}); });
  canceller.join();
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r).display(), "Request cancelled");
  // Comparing the whole event also shows that the cancelled send ended the loop without success.
  EXPECT_EQ(std::get<retry_events::Finished>(events.back()), (retry_events::Finished{"Request cancelled", 1, false}));
}

}  // namespace
}  // namespace tamsu::provider

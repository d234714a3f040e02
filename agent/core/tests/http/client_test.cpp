// The HTTP client against the fake server on 127.0.0.1: real sockets, real
// HTTP/1.1 framing, scripted misbehaviour. Every case runs over both of the
// client's connections for plain http: its own and libcurl's.

#include "tamsu/core/http/client.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/core/http/sse.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/loopback.hpp"

namespace tamsu::core::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tamsu::testing::BodyPart;
using tamsu::testing::Ending;
using tamsu::testing::FakeHttpServer;
using tamsu::testing::FakeResponse;
using tamsu::testing::Framing;

// Proxy settings of the machine running the tests must not divert loopback
// traffic; the proxy test sets its own.
class NoProxyEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test, while no other thread of the tests exists that could read the
  // environment at the same time.
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
};
// The constant exists so that the registration happens during static initialisation, before the
// tests start. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// Collects the body until it ends or fails and returns whatever arrived before that. `error`, when
// given, receives the failure, or is emptied after a complete body, so a caller that passes
// nothing cannot tell a cut body from a whole one.
std::string read_everything(HttpResponse& response, std::optional<HttpError>* error = nullptr) {
  std::string body;
  auto failure = response.read_body([&](std::string_view piece) {
    body += piece;
    return true;
  });
  if (error) *error = failure;
  return body;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// Cancels `token` after `delay` from another thread, noting when.
class DelayedCancel {
 public:
  // The token is captured by value, and cancelling that copy has to reach the client's copy, since
  // they stand for one cancellation.
  DelayedCancel(CancellationToken token, std::chrono::milliseconds delay)
      : thread_([this, token, delay] {
          std::this_thread::sleep_for(delay);
          // The time is noted before the cancel, so a delay measured from it includes the cancel
          // itself and is never too short.
          at_ = Clock::now();
          token.cancel();
        }) {}
  ~DelayedCancel() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Joins first, so the time is read only after the thread has written it. The call therefore
  // blocks until the cancellation has happened, and a caller has to take its own time stamp before
  // asking.
  Clock::time_point at() {
    join();
    return at_;
  }

 private:
  // Has to stay above thread_: members are built in this order, and the thread writes to at_ as
  // soon as it runs.
  Clock::time_point at_;
  std::thread thread_;
};

// The parameter chooses the connection for plain http: false for the client's own, true for
// libcurl. Tests have to build their options through options(), or both runs would cover the same
// path.
class HttpClientTest : public ::testing::TestWithParam<bool> {
 protected:
  HttpClientOptions options(std::chrono::milliseconds connect_timeout = {},
                            std::chrono::milliseconds read_timeout = {}) {
    HttpClientOptions options{connect_timeout, read_timeout};
    options.plain_http_through_curl = GetParam();
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(Connections, HttpClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "libcurl" : "own"; });

TEST_P(HttpClientTest, SendsRequestAsGivenAndReturnsAnyStatusWithHeaders) {
  FakeHttpServer server;
  server.enqueue(FakeResponse::json(429, R"({"error":{"message":"slow"}})",
                                    {{"retry-after-ms", "1500"}, {"Retry-After", "2"}, {"cf-ray", "8f1-LHR"}}));
  HttpClient client(options());
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/v1/chat/completions?x=1");
  // Two names that differ only in case and one empty value: the client must neither merge, reorder
  // nor drop them.
  request.headers = {{"Content-Type", "application/json"}, {"X-Extra", "a"}, {"x-extra", "b"}, {"X-Empty", ""}};
  request.body = R"({"model":"m"})";
  auto result = client.send(request, CancellationToken());
  ASSERT_TRUE(result) << result.error().message();
  HttpResponse& response = result.response();
  EXPECT_EQ(response.status(), 429);
  EXPECT_EQ(response.reason(), "Too Many Requests");
  // Looked up in another case than the server sent, as header names do not depend on case.
  EXPECT_EQ(response.headers().get("Retry-After-Ms"), "1500");
  EXPECT_EQ(response.headers().get("retry-after"), "2");
  EXPECT_EQ(response.headers().get("CF-RAY"), "8f1-LHR");
  // The length of the JSON text above: 9 bytes for {"error":, 11 for {"message":, 6 for "slow"
  // with its quotes and 2 closing braces make 28.
  EXPECT_EQ(response.content_length(), 28u);
  EXPECT_EQ(response.url(), server.url("/v1/chat/completions?x=1"));
  EXPECT_EQ(read_everything(response), R"({"error":{"message":"slow"}})");
  // Reading past the end keeps answering with the end and neither blocks nor fails.
  EXPECT_TRUE(response.read().is_end());

  ASSERT_EQ(server.request_count(), 1u);
  auto recorded = server.requests()[0];
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.target, "/v1/chat/completions?x=1");
  EXPECT_EQ(recorded.body, R"({"model":"m"})");
  EXPECT_EQ(recorded.header_values("x-extra"), (std::vector<std::string>{"a", "b"}));
  // libcurl drops a header given as a name with nothing after the colon unless it is written in a
  // special form, so an empty value needs care on that path.
  EXPECT_EQ(recorded.header("x-empty"), "");
  EXPECT_EQ(recorded.header_values("content-type"), (std::vector<std::string>{"application/json"}));
  // libcurl can add "Expect: 100-continue" to a request with a body by itself, which would make
  // the client wait for an interim answer.
  EXPECT_FALSE(recorded.header("expect"));
}

TEST_P(HttpClientTest, MethodsAndUnlabelledBodies) {
  FakeHttpServer server;
  server.set_fallback(FakeResponse::text(200, "ok"));
  HttpClient client(options());
  for (std::string method : {"PUT", "DELETE", "PATCH"}) {
    HttpRequest request = get(server.url("/r"));
    request.method = method;
    request.body = "payload";
    auto result = client.send(request, CancellationToken());
    ASSERT_TRUE(result) << result.error().message();
    // Reading to the end matters for the connection count below: an HTTP/1.1 connection can take
    // the next request only after the previous body has been consumed.
    EXPECT_EQ(read_everything(result.response()), "ok");
  }
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].method, "PUT");
  EXPECT_EQ(recorded[1].method, "DELETE");
  EXPECT_EQ(recorded[2].method, "PATCH");
  for (const auto& r : recorded) {
    EXPECT_EQ(r.body, "payload");
    // libcurl labels a body set as POST data as a form unless it is told otherwise.
    EXPECT_FALSE(r.header("content-type")) << "no form type for a body the caller did not label";
  }
  // Sequential requests share one kept-alive connection.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_P(HttpClientTest, ASharedBodyIsSentInPlaceOfTheBodyAndStaysWithTheCaller) {
  FakeHttpServer server;
  server.set_fallback(FakeResponse::text(200, "ok"));
  HttpClient client(options());
  // 3 MiB plus 3 bytes, too much for one socket write, and the "end" shows whether the tail
  // arrived.
  auto shared = std::make_shared<const std::string>(std::string(3 << 20, 'p') + "end");
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpRequest request = get(server.url("/part"));
    request.method = "PUT";
    // Set alongside shared_body to show which of the two wins.
    request.body = "ignored";
    request.shared_body = shared;
    auto result = client.send(std::move(request), CancellationToken());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_everything(result.response()), "ok");
  }
  ASSERT_EQ(server.request_count(), 2u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.body, *shared);
  // Only the test's own reference is left, so the client let go of the body after each exchange
  // instead of keeping it with a pooled connection.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST_P(HttpClientTest, DeliversBodyPiecesAsTheyArrive) {
  FakeHttpServer server;
  FakeResponse response =
      FakeResponse::event_stream({{"data: one\n\n", 0ms}, {"data: two\n\n", 150ms}, {"data: three\n\n", 150ms}});
  server.enqueue(response);
  HttpClient client(options());
  auto start = Clock::now();
  auto result = client.send(get(server.url("/stream")), CancellationToken());
  ASSERT_TRUE(result);
  BodyChunk first = result.response().read();
  ASSERT_TRUE(first.is_data());
  EXPECT_EQ(first.data, "data: one\n\n");
  EXPECT_LT(Clock::now() - start, 120ms) << "the first piece must not wait for the rest";
  std::string rest;
  while (true) {
    BodyChunk chunk = result.response().read();
    if (!chunk.is_data()) {
      EXPECT_TRUE(chunk.is_end());
      break;
    }
    rest += chunk.data;
  }
  EXPECT_EQ(rest, "data: two\n\ndata: three\n\n");
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST_P(HttpClientTest, SseOverTheWireWithCharactersSplitBetweenPieces) {
  FakeHttpServer server;
  // Byte positions behind the cuts: the first line takes 0 to 13, the euro sign 26 to 28 and the
  // emoji 30 to 33, followed by CR LF at 36 and 37 and again at 38 and 39. A cut at 27 leaves one
  // byte of the euro sign in the earlier piece, 32 halves the emoji, and 37 and 39 each part a CR
  // from its LF.
  const std::string stream = "event: delta\r\ndata: {\"t\":\"\xE2\x82\xAC \xF0\x9F\x98\x80\"}\r\n\r\ndata: end\n\n";
  // Cuts inside the euro sign, inside the emoji and between CR and LF.
  auto parts = tamsu::testing::split_at(stream, {27, 32, 37, 39}, 20ms);
  // The end of the body is found in a different way in each round: by the closing chunk, by the
  // byte count, or by the server closing the connection.
  for (Framing framing : {Framing::Chunked, Framing::ContentLength, Framing::UntilClose}) {
    FakeResponse response;
    response.body = parts;
    response.framing = framing;
    server.enqueue(response);
    HttpClient client(options());
    auto result = client.send(get(server.url("/sse")), CancellationToken());
    ASSERT_TRUE(result);
    SseReader reader;
    std::vector<SseEvent> events;
    int pieces = 0;
    auto error = result.response().read_body([&](std::string_view piece) {
      ++pieces;
      reader.feed(piece);
      SseEvent event;
      while (reader.next(event)) events.push_back(event);
      return true;
    });
    EXPECT_FALSE(error);
    // Four cuts make five parts, and the bound lets two of them arrive together. Fewer pieces
    // would mean that the splits were hardly tested.
    EXPECT_GE(pieces, 4);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "delta");
    EXPECT_EQ(events[0].data, "{\"t\":\"\xE2\x82\xAC \xF0\x9F\x98\x80\"}");
    EXPECT_EQ(events[1].data, "end");
  }
}

TEST_P(HttpClientTest, LargeBodyReadSlowlyArrivesIntact) {
  FakeHttpServer server;
  std::string body;
  // Counting numbers make each stretch of the body different, so lost, repeated or swapped pieces
  // change the result even when the size is right.
  for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
  FakeResponse response;
  response.body = tamsu::testing::split_every(body, 100000);
  response.framing = Framing::Chunked;
  server.enqueue(response);
  HttpClient client(options());
  auto result = client.send(get(server.url("/big")), CancellationToken());
  ASSERT_TRUE(result);
  std::string got;
  int reads = 0;
  auto error = result.response().read_body([&](std::string_view piece) {
    if (++reads % 8 == 0) std::this_thread::sleep_for(1ms);  // a slow reader holds the transfer back
    got += piece;
    return true;
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(got.size(), body.size());
  // Compared as a bool so that a failure does not print two strings of 3 MB.
  EXPECT_TRUE(got == body);
}

TEST_P(HttpClientTest, CancellationStopsASendPromptly) {
  FakeHttpServer server;
  FakeResponse stall;
  stall.stall_before_head = true;
  server.enqueue(stall);
  HttpClient client(options());
  CancellationToken token;
  DelayedCancel cancel(token, 150ms);
  auto result = client.send(get(server.url("/slow")), token);
  // Taken before cancel.at(), which joins the other thread and could add time of its own.
  auto returned = Clock::now();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), HttpErrorKind::Cancelled);
  EXPECT_LT(returned - cancel.at(), 100ms);
  // The dropped transfer closes its connection.
  EXPECT_TRUE(server.wait_for_closed_connections(1, 2s));

  // An already cancelled token sends nothing.
  auto none = client.send(get(server.url("/never")), token);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), HttpErrorKind::Cancelled);
  // Only the stalled request was recorded. The second send ended before anything reached the
  // server.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_P(HttpClientTest, CancellationStopsABodyReadPromptly) {
  FakeHttpServer server;
  FakeResponse response = FakeResponse::event_stream({{"data: first\n\n", 0ms}});
  // The server sends one event and then holds the connection open, so only the cancellation can
  // end the second read.
  response.ending = Ending::Stall;
  server.enqueue(response);
  HttpClient client(options());
  CancellationToken turn;
  // The request runs on a child token while the parent is cancelled below, so the cancellation has
  // to pass down. It also has to reach a read that started long after send returned.
  CancellationToken request_token = turn.child();
  auto result = client.send(get(server.url("/stream")), request_token);
  ASSERT_TRUE(result);
  BodyChunk first = result.response().read();
  ASSERT_TRUE(first.is_data());
  DelayedCancel cancel(turn, 150ms);
  BodyChunk next = result.response().read();
  auto returned = Clock::now();
  ASSERT_TRUE(next.is_error());
  EXPECT_EQ(next.error->kind(), HttpErrorKind::Cancelled);
  EXPECT_LT(returned - cancel.at(), 100ms);
}

TEST_P(HttpClientTest, ReadTimeoutAndDeadlines) {
  FakeHttpServer server;
  // The gaps below stay well inside the time-out, so a loaded machine's late wake does not end the body early.
  HttpClient client(options(30s, 400ms));
  {  // no head within the read time-out
    FakeResponse stall;
    stall.stall_before_head = true;
    server.enqueue(stall);
    auto start = Clock::now();
    auto result = client.send(get(server.url("/a")), CancellationToken());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HttpErrorKind::Timeout);
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  {  // the body stops: the gap counts, not the whole body
    FakeResponse slow;
    // Each gap of 150 ms is below the 400 ms limit, but together they take 450 ms. A limit on the
    // whole body would cut it before "d".
    slow.body = {{"a", 0ms}, {"b", 150ms}, {"c", 150ms}, {"d", 150ms}};
    slow.framing = Framing::Chunked;  // no closing chunk: the body never ends
    slow.ending = Ending::Stall;
    server.enqueue(slow);
    auto result = client.send(get(server.url("/b")), CancellationToken());
    ASSERT_TRUE(result);
    std::optional<HttpError> error;
    EXPECT_EQ(read_everything(result.response(), &error), "abcd");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HttpErrorKind::Timeout);
  }
  {  // a reader that pauses longer than the time-out while data waits is not timed out
    FakeResponse ready;
    // Four pieces of 16 KiB, 20 ms apart, so the server is done long before the reader comes back
    // from its pause.
    ready.body = tamsu::testing::split_every(std::string(64 * 1024, 'z'), 16 * 1024, 20ms);
    server.enqueue(ready);
    auto result = client.send(get(server.url("/ready")), CancellationToken());
    ASSERT_TRUE(result);
    BodyChunk first = result.response().read();
    ASSERT_TRUE(first.is_data());
    std::size_t total = first.data.size();
    // 600 ms is longer than the 400 ms read time-out. Only time spent waiting for the server may
    // count, not time in which the caller does not read.
    std::this_thread::sleep_for(600ms);
    std::optional<HttpError> error;
    total += read_everything(result.response(), &error).size();
    EXPECT_FALSE(error) << error->message();
    EXPECT_EQ(total, 64u * 1024);
  }
  {  // a caller's deadline ends one read, and the transfer goes on
    FakeResponse late;
    late.body = {{"x", 0ms}, {"y", 100ms}};
    server.enqueue(late);
    HttpClient patient(options());
    auto result = patient.send(get(server.url("/c")), CancellationToken());
    ASSERT_TRUE(result);
    ASSERT_EQ(result.response().read().data, "x");
    // "y" is due after 100 ms and this read gives up after 20 ms. Unlike a failure of the
    // transfer, this time-out does not stick: the next read still gets "y".
    BodyChunk early = result.response().read(Clock::now() + 20ms);
    ASSERT_TRUE(early.is_error());
    EXPECT_EQ(early.error->kind(), HttpErrorKind::Timeout);
    EXPECT_EQ(read_everything(result.response()), "y");
  }
}

TEST_P(HttpClientTest, TotalTimeoutBoundsTheWholeExchange) {
  FakeHttpServer server;
  HttpClient client(options(30s, 200ms));
  {  // a body that keeps trickling never trips the read time-out, but ends at the total
    FakeResponse trickle;
    // 40 single bytes 50 ms apart would take about 2 s. No gap comes near the 200 ms read
    // time-out, so only the total of 400 ms can stop the body, after roughly 8 bytes.
    trickle.body = tamsu::testing::split_every(std::string(40, 't'), 1, 50ms);
    server.enqueue(trickle);
    HttpRequest request = get(server.url("/trickle"));
    request.total_timeout = 400ms;
    auto start = Clock::now();
    auto result = client.send(request, CancellationToken());
    // The head arrives in time, so send succeeds and the total runs out during the body. The limit
    // has to live on in the response after send has returned.
    ASSERT_TRUE(result);
    std::optional<HttpError> error;
    std::string body = read_everything(result.response(), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HttpErrorKind::Timeout);
    EXPECT_LT(body.size(), 40u);
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
  {  // no head at all: the total applies before the read time-out would
    FakeResponse stall;
    stall.stall_before_head = true;
    server.enqueue(stall);
    HttpClient patient(options());
    HttpRequest request = get(server.url("/stall"));
    // Here the total expires while send still waits for the head, so the error comes from send
    // itself and there is no response to read.
    request.total_timeout = 150ms;
    auto start = Clock::now();
    auto result = patient.send(request, CancellationToken());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HttpErrorKind::Timeout);
    EXPECT_LT(Clock::now() - start, 1s);
  }
  {  // a quick exchange is not affected
    server.enqueue(FakeResponse::text(200, "done"));
    HttpRequest request = get(server.url("/quick"));
    request.total_timeout = 5s;
    auto result = client.send(request, CancellationToken());
    ASSERT_TRUE(result);
    EXPECT_EQ(read_everything(result.response()), "done");
  }
}

TEST_P(HttpClientTest, TransportFailuresAreClassified) {
  HttpClient client(options());
  {  // nothing listens on the port
    // A port that was just found free, so the connection is refused at once.
    int port = tamsu::testing::free_port();
    auto result = client.send(get("http://127.0.0.1:" + std::to_string(port) + "/"), CancellationToken());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HttpErrorKind::Connect);
  }
  FakeHttpServer server;
  {  // the server reads the request and hangs up
    FakeResponse hang_up;
    hang_up.close_without_response = true;
    server.enqueue(hang_up);
    auto result = client.send(get(server.url("/")), CancellationToken());
    ASSERT_FALSE(result);
    // Send and not Connect: the connection was made and the request may have been handled, which
    // matters to a caller that thinks of sending it again.
    EXPECT_EQ(result.error().kind(), HttpErrorKind::Send);
  }
  // The head has arrived by then, so send succeeds and the failure shows only in the body. The
  // bytes before the break are still delivered, and both framings must notice that more was due.
  for (Framing framing : {Framing::ContentLength, Framing::Chunked}) {  // the body breaks off
    FakeResponse cut;
    cut.body = {{"part", 0ms}};
    cut.framing = framing;
    cut.ending = Ending::CloseMidBody;
    server.enqueue(cut);
    auto result = client.send(get(server.url("/")), CancellationToken());
    ASSERT_TRUE(result);
    std::optional<HttpError> error;
    EXPECT_EQ(read_everything(result.response(), &error), "part");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HttpErrorKind::ResponseBody);
    // The failure sticks.
    EXPECT_EQ(result.response().read().error->kind(), HttpErrorKind::ResponseBody);
  }
}

TEST_P(HttpClientTest, RefusesRequestsItCannotSendSafely) {
  FakeHttpServer server;
  HttpClient client(options());
  struct Case {
    std::string name;
    HttpRequest request;
  };
  std::vector<Case> cases;
  cases.push_back({"header value with CR LF", get(server.url("/"))});
  // A line break in a value would end the header and start another one that the caller never meant
  // to send.
  cases.back().request.headers.add("X-Key", "secret\r\nX-Injected: 1");
  cases.push_back({"header name with a space", get(server.url("/"))});
  cases.back().request.headers.add("Bad Name", "v");
  cases.push_back({"method with a space", get(server.url("/"))});
  // The request line is split at spaces, so this method would bring a target of its own.
  cases.back().request.method = "GET /x";
  cases.push_back({"empty URL", get("")});
  cases.push_back({"not http", get("ftp://127.0.0.1/file")});
  for (auto& c : cases) {
    auto result = client.send(c.request, CancellationToken());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), HttpErrorKind::InvalidRequest) << c.name << ": " << result.error().message();
    // The refused value may be a credential, so the message must not quote it.
    EXPECT_EQ(result.error().message().find("secret"), std::string::npos);
  }
  // All the cases were turned away before anything was sent.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_P(HttpClientTest, RedirectsStayOnTheSameOrigin) {
  FakeHttpServer server;
  FakeHttpServer elsewhere;
  HttpClient client(options());
  {  // a relative redirect on the same origin is followed with the same headers
    // Answers are queued in the order they will be used: first the redirect, then the reply to the
    // request that follows it.
    server.enqueue(FakeResponse::text(307, "moved", {{"Location", "/v2/messages"}}));
    server.enqueue(FakeResponse::text(200, "final"));
    HttpRequest request = get(server.url("/v1/messages"));
    request.method = "POST";
    request.body = "{}";
    request.headers.add("x-api-key", "k-123");
    auto result = client.send(request, CancellationToken());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result.response().status(), 200);
    // url() names the address that finally answered, not the one that was asked for.
    EXPECT_EQ(result.response().url(), server.url("/v2/messages"));
    EXPECT_EQ(read_everything(result.response()), "final");
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].method, "POST");  // 307 keeps method and body
    EXPECT_EQ(recorded[1].body, "{}");
    EXPECT_EQ(recorded[1].header("x-api-key"), "k-123");
  }
  {  // 303 turns a POST into a GET without body
    server.enqueue(FakeResponse::text(303, "", {{"Location", server.url("/done")}}));
    server.enqueue(FakeResponse::text(200, "done"));
    HttpRequest request = get(server.url("/submit"));
    request.method = "POST";
    request.body = "form";
    auto result = client.send(request, CancellationToken());
    ASSERT_TRUE(result);
    auto recorded = server.requests();
    // The server keeps its record over all the blocks of this test, so the last entry is the
    // followed request.
    EXPECT_EQ(recorded.back().method, "GET");
    EXPECT_EQ(recorded.back().body, "");
  }
  {  // another port is another origin: refused, and the credential goes nowhere
    server.enqueue(FakeResponse::text(302, "", {{"Location", elsewhere.url("/steal")}}));
    HttpRequest request = get(server.url("/api"));
    request.headers.add("x-api-key", "k-123");
    auto result = client.send(request, CancellationToken());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HttpErrorKind::Redirect);
    EXPECT_EQ(elsewhere.request_count(), 0u);
  }
  {  // without redirects the 3xx itself is the answer
    server.enqueue(FakeResponse::text(302, "", {{"Location", elsewhere.url("/login")}}));
    HttpRequest request = get(server.url("/authorize"));
    // With this policy even a redirect to another origin is no error: the caller gets the 3xx with
    // its Location and decides for itself.
    request.redirects = RedirectPolicy::None;
    auto result = client.send(request, CancellationToken());
    ASSERT_TRUE(result);
    EXPECT_EQ(result.response().status(), 302);
    EXPECT_EQ(result.response().headers().get("location"), elsewhere.url("/login"));
  }
  {  // a loop ends
    server.set_fallback(FakeResponse::text(302, "", {{"Location", "/loop"}}));
    HttpRequest request = get(server.url("/loop"));
    request.max_redirects = 3;
    // The earlier blocks have been counted too, so only the difference belongs to the loop.
    std::size_t before = server.request_count();
    auto result = client.send(request, CancellationToken());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HttpErrorKind::Redirect);
    // The first request plus 3 followed redirects make 4. The redirect in the fourth answer is
    // over the limit and becomes the error.
    EXPECT_EQ(server.request_count() - before, 4u);
  }
}

TEST(HttpClient, UrlOrigin) {
  // Scheme, host and port make the origin. The host is put in lower case, the scheme's default
  // port is written out, and path and query are dropped, so equal origins compare equal as plain
  // strings.
  EXPECT_EQ(url_origin("https://API.Example.com/v1?x=1"), "https://api.example.com:443");
  EXPECT_EQ(url_origin("http://127.0.0.1:8080/a"), "http://127.0.0.1:8080");
  EXPECT_EQ(url_origin("http://[::1]/"), "http://[::1]:80");
  EXPECT_EQ(url_origin("https://example.com:443/"), url_origin("https://example.com/"));
  EXPECT_NE(url_origin("http://example.com/"), url_origin("https://example.com/"));
  // Without an http or https scheme there is no origin, and the result is empty.
  EXPECT_FALSE(url_origin("ftp://example.com/"));
  EXPECT_FALSE(url_origin("/relative"));
}

TEST_P(HttpClientTest, HonoursTheProxyVariables) {
  // The fake server plays the proxy: a plain-HTTP request through a proxy
  // arrives with the absolute URL as its target.
  FakeHttpServer proxy;
  proxy.enqueue(FakeResponse::text(200, "via proxy"));
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  // Built while the variable is set, and the variable stays until send has returned, so the test
  // holds whether the client reads it when it is built or with each request.
  HttpClient client(options());
  // Names under .invalid are reserved and do not resolve, so an answer can only have come through
  // the proxy.
  auto result = client.send(get("http://upstream.invalid/models"), CancellationToken());
  ::unsetenv("http_proxy");
  // The check stands after the variable is removed, because a failing ASSERT leaves the function
  // and would otherwise pass the proxy on to later tests.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(read_everything(result.response()), "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://upstream.invalid/models");
}

TEST_P(HttpClientTest, ConcurrentRequestsOnOneClient) {
  FakeHttpServer server;
  FakeResponse slow = FakeResponse::text(200, "slow");
  slow.head_delay = 100ms;
  server.set_fallback(slow);
  HttpClient client(options());
  std::vector<std::thread> threads;
  // Counted by all six threads at once, so it has to be atomic. The threads only count and the
  // verdict is given after the joins.
  std::atomic<int> ok{0};
  auto start = Clock::now();
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto result = client.send(get(server.url("/p")), CancellationToken());
      if (result && read_everything(result.response()) == "slow") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  // Each head is held back for 100 ms, so one after another the six would need at least 600 ms.
  EXPECT_LT(Clock::now() - start, 500ms);  // in parallel, not one after another
}

}  // namespace
}  // namespace tamsu::core::http

// The fake server is checked with a raw socket client, so what it puts on the
// wire is seen byte for byte.

#include "tamsu/testing/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain socket client that shows the server's bytes unparsed. Bytes that arrive beyond what
// read_until was asked for stay in received_, and the next read_until, read_to_close or
// take_buffered hands them out first; read_once goes straight to the socket and does not look
// there.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawClient() { close(); }

  void send(std::string_view data) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that ends the test program.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }

  // One recv: the bytes, empty on end of stream, nothing on time-out.
  std::optional<std::string> read_once(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A failed recv, such as a connection reset, also gives an empty string and so counts as the
    // end of the stream.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }

  // Reads until `marker` has arrived (or the stream ends / 2 s pass).
  std::string read_until(std::string_view marker) {
    auto deadline = Clock::now() + 2s;
    while (received_.find(marker) == std::string::npos && Clock::now() < deadline) {
      auto got = read_once(100ms);
      if (got && got->empty()) break;
      if (got) received_ += *got;
    }
    auto end = received_.find(marker);
    // The marker is part of the result and what follows it stays buffered. If it never came,
    // everything received is returned, so the caller's comparison shows what did arrive.
    std::string out = end == std::string::npos ? received_ : received_.substr(0, end + marker.size());
    received_.erase(0, out.size());
    return out;
  }

  // Reads until the server closes; false when it did not within the time.
  bool read_to_close(std::string& out, std::chrono::milliseconds timeout) {
    // Starts with bytes an earlier read_until left over. The output is filled in even when the
    // result is false, which lets a test check what came before a silence.
    out = std::move(received_);
    received_.clear();
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto got = read_once(20ms);
      if (!got) continue;
      if (got->empty()) return true;
      out += *got;
    }
    return false;
  }

  std::string take_buffered() { return std::exchange(received_, std::string()); }

  // May be called more than once: the destructor calls it again after a test has closed the client
  // itself.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

// Three requests over one connection: two take the scripted answers in order, and the third finds
// the script used up and gets the fallback.
TEST(FakeHttpServer, RecordsRequestsAndAnswersScriptInOrderThenFallback) {
  FakeHttpServer server;
  server.enqueue(FakeResponse::json(429, R"({"error":"slow down"})",
                                    {{"retry-after-ms", "1500"}, {"Retry-After", "2"}, {"cf-ray", "abc-LHR"}}));
  server.enqueue(FakeResponse::text(201, "made"));

  RawClient client(server.port());
  // The same header is sent twice in different case, to check below that lookup ignores case and
  // keeps both values in order.
  client.send(
      "POST /v1/chat?x=1&y=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: one\r\nx-key: two\r\n"
      "Content-Length: 5\r\n\r\nhello");
  // The marker is the end of the body, so the whole response is compared: scripted headers in
  // their given order and case, then the type and a length of 21.
  std::string first = client.read_until(R"("slow down"})");
  EXPECT_EQ(first,
            "HTTP/1.1 429 Too Many Requests\r\nretry-after-ms: 1500\r\nRetry-After: 2\r\ncf-ray: abc-LHR\r\n"
            "Content-Type: application/json\r\nContent-Length: 21\r\n\r\n{\"error\":\"slow down\"}");

  // Same connection, chunked request body.
  client.send("PUT /item HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(client.read_until("made"),
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\nmade");

  client.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.read_until("no scripted response").find("HTTP/1.1 500 Internal Server Error\r\n"),
            std::string::npos);

  // Waits for the server to have recorded the requests before they are inspected.
  ASSERT_TRUE(server.wait_for_requests(3, 2s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat?x=1&y=2");
  EXPECT_EQ(requests[0].path, "/v1/chat");
  EXPECT_EQ(requests[0].query, "x=1&y=2");
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[0].header_values("x-key"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(requests[1].method, "PUT");
  // The chunks "abc" and "de" are recorded joined, without their framing.
  EXPECT_EQ(requests[1].body, "abcde");
  EXPECT_EQ(requests[2].path, "/again");
  // Equal connection ids and a single accept show that the connection was kept open, even after
  // the 429 answer.
  EXPECT_EQ(requests[0].connection, requests[2].connection);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(FakeHttpServer, StreamsPartsSplitAtExactBytesWithDelays) {
  FakeHttpServer server;
  const std::string body = "data: caf\xC3\xA9\n\n";  // split inside the two-byte character
  // The delay leaves the client 300 ms of slack past its 100 ms look, for a loaded machine.
  auto parts = split_at(body, {10}, 400ms);
  ASSERT_EQ(parts.size(), 2u);
  // "data: caf" is 9 bytes, so a cut at 10 falls between the two bytes of the last letter.
  EXPECT_EQ(parts[0].bytes, "data: caf\xC3");
  EXPECT_EQ(parts[1].delay_before, 400ms);
  FakeResponse response;
  response.body = parts;
  server.enqueue(response);

  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = client.read_until("\r\n\r\n");
  // The declared length covers both parts: 10 bytes before the cut and 3 after it.
  EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos);
  // Everything that arrives before the delay is exactly the first part.
  std::string early = client.take_buffered();
  auto start = Clock::now();
  // Looks for 100 ms, well inside the 400 ms delay, so a server that sent the second part too
  // early would be caught here.
  while (Clock::now() - start < 100ms) {
    if (auto got = client.read_once(10ms)) early += *got;
  }
  EXPECT_EQ(early, "data: caf\xC3");
  std::string late;
  // About 300 ms of the delay remain, so 700 ms is enough for the second part to arrive and for
  // the silence after it to be seen.
  EXPECT_FALSE(client.read_to_close(late, 700ms));  // keep-alive: the server does not close
  EXPECT_EQ(late, "\xA9\n\n");
}

// Ten letters split every 4 give parts of 4, 4 and 2 bytes, and each must appear as a chunk of its
// own.
TEST(FakeHttpServer, ChunkedFramingWritesOneChunkPerPart) {
  FakeHttpServer server;
  server.enqueue(FakeResponse::event_stream(split_every("abcdefghij", 4)));
  RawClient client(server.port());
  client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = client.read_until("0\r\n\r\n");
  EXPECT_NE(all.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The match begins at the blank line that ends the headers, so nothing may stand between them
  // and the first chunk.
  EXPECT_NE(all.find("\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n"), std::string::npos);
}

// Each block opens its own connection and takes the next scripted response, so the order of the
// blocks matches the order of the enqueue calls.
TEST(FakeHttpServer, MisbehavingEndings) {
  FakeHttpServer server;
  {  // close mid-body: the declared length is never reached
    FakeResponse r = FakeResponse::text(200, "partial");
    r.ending = Ending::CloseMidBody;
    server.enqueue(r);
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all;
    ASSERT_TRUE(client.read_to_close(all, 2s));
    // "partial" has 7 bytes while 8 are declared, so a client can tell that the body was cut
    // short.
    EXPECT_NE(all.find("Content-Length: 8\r\n"), std::string::npos);
    EXPECT_TRUE(all.ends_with("\r\n\r\npartial"));
  }
  {  // no answer at all
    FakeResponse r;
    r.close_without_response = true;
    server.enqueue(r);
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all;
    ASSERT_TRUE(client.read_to_close(all, 2s));
    EXPECT_EQ(all, "");
  }
  {  // stall after the first part: the connection stays open and silent
    FakeResponse r;
    r.body = split_at("0123456789", {4});
    r.ending = Ending::Stall;
    server.enqueue(r);
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all;
    EXPECT_FALSE(client.read_to_close(all, 300ms));
    // Both parts, "0123" and "456789", have arrived by the time the connection falls silent.
    EXPECT_TRUE(all.ends_with("0123456789"));
    client.close();
    // One closed connection for each block: the server ended the first two and the client has just
    // ended the third.
    EXPECT_TRUE(server.wait_for_closed_connections(3, 2s));
  }
}

TEST(FakeHttpServer, StopEndsStalledConnectionsPromptly) {
  // Held by pointer so that the test can destroy the server while the client is still connected.
  auto server = std::make_unique<FakeHttpServer>();
  FakeResponse r;
  r.stall_before_head = true;
  server->enqueue(r);
  RawClient client(server->port());
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Makes sure the server has the request before it is stopped; otherwise the test could pass
  // without a stalled connection.
  ASSERT_TRUE(server->wait_for_requests(1, 2s));
  auto start = Clock::now();
  server.reset();
  // Destroying the server has to interrupt the stall rather than wait for it.
  EXPECT_LT(Clock::now() - start, 500ms);
  std::string all;
  // The client sees the connection close without a single byte, since the stall came before the
  // headers.
  EXPECT_TRUE(client.read_to_close(all, 1s));
  EXPECT_EQ(all, "");
}

// Covers both ways a gated wait can end: the first response has its gate opened by the test, while
// the second has a gate nobody opens and ends with the server.
TEST(FakeHttpServer, AGatedPartWaitsUntilItsGateOpensOrTheServerStops) {
  auto server = std::make_unique<FakeHttpServer>();
  auto gate = std::make_shared<Gate>();
  server->enqueue(FakeResponse::event_stream({BodyPart{"first"}, BodyPart{"second", 0ms, gate}}));
  server->enqueue(FakeResponse::event_stream({BodyPart{"held", 0ms, std::make_shared<Gate>()}}));
  RawClient client(server->port());
  client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // The ungated first part is sent at once, directly after the headers.
  EXPECT_NE(client.read_until("first\r\n").find("\r\n\r\n5\r\nfirst\r\n"), std::string::npos);
  // Checks both places where an early byte could be: the client's buffer and the socket, watched
  // for 200 ms.
  EXPECT_EQ(client.take_buffered() + client.read_once(200ms).value_or(""), "")
      << "a part was sent before its gate opened";
  gate->open();
  // Comparing the whole text shows that the second part arrives once, followed directly by the
  // closing chunk.
  EXPECT_EQ(client.read_until("0\r\n\r\n"), "6\r\nsecond\r\n0\r\n\r\n");
  // A gate its test never opens holds the part until the server stops, which ends the wait at once.
  client.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(server->wait_for_requests(2, 2s));
  // The headers are sent even though the first part is held back, so the server is now waiting at
  // the gate.
  EXPECT_NE(client.read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, 500ms);
  std::string rest;
  EXPECT_TRUE(client.read_to_close(rest, 1s));
  // Stopping the server must drop the held part, not send it on the way out.
  EXPECT_EQ(rest.find("held"), std::string::npos);
}

}  // namespace
}  // namespace tamsu::testing

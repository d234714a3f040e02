// The client's own plain-http connection where it differs from libcurl's:
// the request it writes (the same fields as libcurl's), answers no script of
// the fake server can give (raw bytes from a server of the test's own on
// 127.0.0.1), hostile framing and kept-alive connections the server dropped.

#include "tamsu/core/http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/testing/fake_http_server.hpp"

namespace tamsu::core::http {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::FakeHttpServer;
using tamsu::testing::FakeResponse;

// Answers each connection's first request with `answer`, byte for byte, then
// closes it (or holds it open while `hold` is set). Listens on 127.0.0.1.
class RawServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
  // url(). The socket already listens before the thread starts, so a client may connect as soon as
  // the constructor returns: its connection waits in the backlog until serve() accepts it.
  explicit RawServer(std::string answer, bool hold = false) : answer_(std::move(answer)), hold_(hold) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 8);
    socklen_t size = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first so that serve() leaves its loops, and the descriptor
  // is closed only after the join, so the thread never polls a number that has been closed or
  // given to another socket.
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_; }

 private:
  // Serves one connection at a time on the server's own thread. It waits only for the blank line
  // that ends the request head, not for a request body, and gives the same answer to every
  // connection.
  void serve() {
    while (!stopping_) {
      pollfd listener{listen_fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to check stopping_ even when no client connects.
      if (::poll(&listener, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::string request;
      char buffer[4096];
      // The search runs over all the bytes gathered so far, because the blank line may be split
      // between two reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string_view rest = answer_;
      while (!rest.empty()) {
        // A client that refuses an answer may close while much of it is still unsent. Without
        // MSG_NOSIGNAL that write would raise SIGPIPE and end the whole test program; with it,
        // send fails and the loop stops. send may also take only part of the bytes, hence
        // remove_prefix.
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // Holds the connection until the client closes it or the server is destroyed, throwing away
      // whatever still arrives. recv runs only after poll reports something to read, so it does
      // not keep the loop from seeing stopping_.
      while (hold_ && !stopping_) {
        pollfd peer{fd, POLLIN, 0};
        if (::poll(&peer, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
      ::close(fd);
    }
  }

  std::string answer_;
  bool hold_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// (The proxy variables are unset for this whole program by client_test.cpp.)

struct Outcome {
  std::optional<HttpErrorKind> send_error;  // no response at all
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // Set only when a head arrived and reading the body then failed, so it never appears together
  // with send_error; status, headers and the body read so far stay filled in.
  std::optional<HttpErrorKind> body_error;
  std::string message;
};

// Makes a new client for each call, so no connection kept from an earlier fetch can serve this
// one.
Outcome fetch(const std::string& url, HttpClientOptions options = {}) {
  HttpClient client(options);
  HttpRequest request;
  request.url = url;
  auto result = client.send(request, CancellationToken());
  Outcome outcome;
  if (!result) {
    outcome.send_error = result.error().kind();
    outcome.message = result.error().message();
    return outcome;
  }
  outcome.status = result.response().status();
  outcome.headers = result.response().headers();
  auto error = result.response().read_body([&](std::string_view piece) {
    outcome.body += piece;
    return true;
  });
  if (error) {
    outcome.body_error = error->kind();
    outcome.message = error->message();
  }
  return outcome;
}

// Sends each case twice to the same recording server, once over each path, and takes libcurl's
// request as the reference. The expected fields are therefore not spelled out here.
TEST(OwnConnection, WritesTheRequestLibcurlWrites) {
  FakeHttpServer server;
  server.set_fallback(FakeResponse::text(200, "ok"));
  struct Case {
    std::string method, body;
    HttpHeaders headers;
  };
  const Case cases[] = {
      {"POST", R"({"model":"m"})", {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}, {"X-A", ""}}},
      {"GET", "", {{"Accept", "text/event-stream"}, {"x-dup", "1"}, {"x-dup", "2"}}},
      {"POST", "", {}},
      {"DELETE", "", {{"Host", "named.example"}}},
      {"GET", "a body", {}},
      {"HEAD", "ignored", {}},
  };
  for (const Case& c : cases) {
    std::vector<tamsu::testing::RecordedRequest> seen;
    // The order fixes what the indexes mean below: seen[0] is the client's own request and seen[1]
    // is libcurl's.
    for (bool through_curl : {false, true}) {
      HttpClientOptions options;
      options.plain_http_through_curl = through_curl;
      HttpClient client(options);
      HttpRequest request;
      request.method = c.method;
      request.url = server.url("/v1/x?y=1");
      request.headers = c.headers;
      request.body = c.body;
      auto result = client.send(request, CancellationToken());
      ASSERT_TRUE(result) << result.error().message();
      (void)result.response().read_body([](std::string_view) { return true; });
      // The requests go out one after another and each answer has been read by now, so the last
      // recorded one belongs to this run.
      seen.push_back(server.requests().back());
    }
    const auto& own = seen[0];
    const auto& curl = seen[1];
    EXPECT_EQ(own.method, curl.method) << c.method;
    EXPECT_EQ(own.target, curl.target) << c.method;
    EXPECT_EQ(own.version, curl.version) << c.method;
    EXPECT_EQ(own.headers, curl.headers) << c.method << " " << c.body;
    EXPECT_EQ(own.body, curl.body) << c.method;
  }
}

// Every answer here is complete, so neither error may be set. The server closes after sending, and
// that close is what ends the HTTP/1.0 body, which has no length. In the chunked case the pieces
// of 3 and 1 bytes join to "abcd", without the extension or the trailer.
TEST(OwnConnection, ReadsAnswersAsLibcurlDoes) {
  struct Case {
    std::string name, answer;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       200, "hi"},
      {"bare line feeds", "HTTP/1.1 201 Created\nContent-Length: 3\n\nabc", 201, "abc"},
      {"HTTP/1.0 until the close", "HTTP/1.0 200 OK\r\n\r\nall of it", 200, "all of it"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n1\r\nd\r\n0\r\nX-T: 1\r\n\r\n", 200,
       "abcd"},
      {"no status phrase", "HTTP/1.1 204\r\n\r\n", 204, ""},
      {"a large header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'b') + "\r\nContent-Length: 1\r\n\r\n!",
       200, "!"},
  };
  for (const Case& c : cases) {
    RawServer server(c.answer);
    Outcome got = fetch(server.url());
    EXPECT_FALSE(got.send_error) << c.name << ": " << got.message;
    EXPECT_FALSE(got.body_error) << c.name << ": " << got.message;
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
  // The line break and the two spaces that start the continuation line become a single space in
  // the value.
  RawServer folded("HTTP/1.1 200 OK\r\nX-Long: one\r\n  two\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(fetch(folded.url()).headers.get("x-long"), "one two");
}

TEST(OwnConnection, RefusesHostileAnswersWithoutHoldingThem) {
  struct Case {
    std::string name, answer;
    // Which of the two is set depends on where the fault lies: in the head, send() fails; after a
    // valid head, send() succeeds and read_body() fails.
    std::optional<HttpErrorKind> send_error, body_error;
    bool hold = true;  // false: the server closes after its answer
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string interim_answers;
  // Each round adds 47 bytes, so no single interim answer is large; only a bound on their total
  // can stop them.
  while (interim_answers.size() <= 300 * 1024)
    interim_answers += "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\n\r\n";
  // A 200 KiB header alone is accepted in the test above, so the case with 200 KiB and then 100
  // KiB passes only if interim answers and the final head count against one bound. In "a chunk
  // longer than its size", the "c" stands where the line break after two bytes must be.
  const Case cases[] = {
      {"endless interim answers", interim_answers, HttpErrorKind::Send, {}},
      {"interim answers and a head past the bound together",
       "HTTP/1.1 100 Continue\r\nX-Fill: " + std::string(200 * 1024, 'f') +
           "\r\n\r\nHTTP/1.1 200 OK\r\nX-Fill: " + std::string(100 * 1024, 'f') + "\r\n\r\n",
       HttpErrorKind::Send,
       {}},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", HttpErrorKind::Send, {}},
      {"a bad status", "HTTP/1.1 2x0 OK\r\n\r\n", HttpErrorKind::Send, {}},
      {"an endless head", "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(300 * 1024, 'f'), HttpErrorKind::Send, {}},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", HttpErrorKind::Send, {}},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", HttpErrorKind::Send, {}},
      {"a chunk size that is no number", chunked + "zz\r\nabc\r\n0\r\n\r\n", {}, HttpErrorKind::ResponseBody},
      {"a chunk size past 2^62", chunked + "ffffffffffffffffff\r\nabc", {}, HttpErrorKind::ResponseBody},
      {"an endless chunk size line", chunked + "1;" + std::string(8 * 1024, 'e'), {}, HttpErrorKind::ResponseBody},
      {"a chunk longer than its size", chunked + "2\r\nabc\r\n0\r\n\r\n", {}, HttpErrorKind::ResponseBody},
      {"endless trailers", chunked + "0\r\n" + std::string(300 * 1024, 't'), {}, HttpErrorKind::ResponseBody},
      {"the body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       {},
       HttpErrorKind::ResponseBody,
       false},
      {"a chunked body cut short", chunked + "5\r\nab", {}, HttpErrorKind::ResponseBody, false},
      {"nothing at all", "", HttpErrorKind::Send, {}, false},
  };
  for (const Case& c : cases) {
    RawServer server(c.answer, c.hold);
    HttpClientOptions options;
    options.read_timeout = 5s;  // where the server holds its end open, only the framing may end the exchange
    auto start = std::chrono::steady_clock::now();
    Outcome got = fetch(server.url(), options);
    // The limit lies below the 5 s read timeout, so a client that merely waited for the timeout
    // would fail here even if it reported the right kind of error.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
    EXPECT_EQ(got.send_error, c.send_error) << c.name << ": " << got.message;
    EXPECT_EQ(got.body_error, c.body_error) << c.name << ": " << got.message;
    // The valid body bytes before any fault are at most a few, such as "abc" in the body cut
    // short. More than 16 would mean that filler from a size line or trailers was passed on as
    // body.
    EXPECT_LE(got.body.size(), 16u) << c.name;
  }
}

TEST(OwnConnection, AKeptConnectionTheServerDroppedIsReplacedAndNamesAreLookedUp) {
  // Each connection answers once, saying nothing of a close, then closes.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // One client serves all three rounds, unlike fetch(), so it can hold on to a connection between
  // them.
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    HttpRequest request;
    request.url = server.url();
    auto result = client.send(request, CancellationToken());
    ASSERT_TRUE(result) << i << ": " << result.error().message();
    std::string body;
    ASSERT_FALSE(result.response().read_body([&](std::string_view piece) {
      body += piece;
      return true;
    }));
    EXPECT_EQ(body, "ok");
    // Without this pause the next request could go out before the close is visible, and the round
    // would test a race instead of a dropped connection.
    std::this_thread::sleep_for(20ms);  // the server's close arrives
  }
  EXPECT_EQ(server.connections(), 3);

  // "localhost" is looked up (its IPv6 address, where nothing listens, is
  // refused and the IPv4 one answers).
  FakeHttpServer named;
  named.enqueue(FakeResponse::text(200, "by name"));
  Outcome got = fetch("http://localhost:" + std::to_string(named.port()) + "/");
  EXPECT_FALSE(got.send_error) << got.message;
  EXPECT_EQ(got.body, "by name");
  // The Host field carries the name and port as written in the URL, not the address the name
  // resolved to.
  EXPECT_EQ(named.requests().at(0).header("host"), "localhost:" + std::to_string(named.port()));

  // The .invalid domain is reserved and never resolves, so this shows that a failed lookup is
  // reported as Connect.
  Outcome unknown = fetch("http://no-such-host.invalid/");
  EXPECT_EQ(unknown.send_error, HttpErrorKind::Connect) << unknown.message;
}

TEST(OwnConnection, AProxyVariableThatMayApplyLeavesTheRequestToLibcurl) {
  FakeHttpServer proxy;
  proxy.set_fallback(FakeResponse::text(200, "via proxy"));
  FakeHttpServer direct;
  direct.set_fallback(FakeResponse::text(200, "direct"));
  struct Case {
    const char* no_proxy;
    bool proxied;
  };
  const Case cases[] = {{nullptr, true}, {"127.0.0.1", false}, {"other.example, 127.0.0.1", false},
                        {"*", false},    {".0.0.1", true},     {"example.com", true}};
  for (const Case& c : cases) {
    ::setenv("http_proxy", proxy.base_url().c_str(), 1);
    if (c.no_proxy) ::setenv("no_proxy", c.no_proxy, 1);
    // The client is created inside fetch(), after the variables are set, and they are removed
    // straight afterwards so that neither the next case nor a later test sees them.
    Outcome got = fetch(direct.url("/models"));
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    // The two servers answer with different bodies, so the body alone shows which way the request
    // went.
    EXPECT_EQ(got.body, c.proxied ? "via proxy" : "direct") << (c.no_proxy ? c.no_proxy : "(none)");
  }
}

}  // namespace
}  // namespace tamsu::core::http

// The loopback callback listener over raw TCP.

#include "tamsu/runtime/credentials/callback_server.hpp"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>

#include "support/async_runner.hpp"
#include "tamsu/runtime/credentials/records.hpp"

namespace tamsu::runtime::oauth {
namespace {

using namespace std::chrono_literals;
using testing::status_line;
using testing::tcp_exchange;

// Runs the real listener on a loopback port, sends it raw bytes, and compares both the page that
// comes back and the outcome it hands over. This coroutine waits for the one outcome on the
// server's channel, and the fixture turns it into a future that the test can poll while it sends
// requests. A sign-in answer gives params, an answer without a usable code gives an error text,
// and a listener stopped from outside makes the future throw. Each test starts its own listener,
// and most begin waiting for the outcome before they send the first request.
asio::awaitable<CallbackOutcome> receive(std::shared_ptr<CallbackResultChannel> channel) {
  co_return co_await channel->async_receive(asio::use_awaitable);
}

// The runner drives both the listener and the wait for its outcome, so the test's own thread stays
// free to act as the browser.
class CallbackServerTest : public ::testing::Test {
 protected:
  // Blocks until the listener is bound, so the port in the result can be used at once. Port 0 lets
  // the system pick a free one. If starting fails, get() rethrows the exception here.
  CallbackServer start(std::string path = "/callback", std::uint16_t port = 0) {
    return runner_.start(start_callback_server(std::move(path), port)).get();
  }
  // Returns at once; the future becomes ready when the listener ends.
  std::future<CallbackOutcome> outcome(const CallbackServer& server) { return runner_.start(receive(server.result)); }
  testing::AsyncRunner runner_;
};

// A request without a state is still accepted and gives an empty one: the listener does not
// compare states. Lines ending in a bare newline are read like those ending in CRLF.
TEST_F(CallbackServerTest, AGetOfThePathWithACodeEndsIt) {
  struct Case {
    std::vector<std::string> pieces;
    CallbackParams expected;
  };
  const Case cases[] = {
      {{"GET /callback?code=abc&state=s%2B1 HTTP/1.1\r\nHost: localhost\r\n\r\n"}, {"abc", "s+1"}},
      {{"GET /callback?code=abc HTTP/1.1\nHost: localhost\n\n"}, {"abc", ""}},
      // A request line split across two writes is judged whole.
      {{"GET /callback?co", "de=split&state=x HTTP/1.1\r\n\r\n"}, {"split", "x"}},
  };
  for (const Case& c : cases) {
    CallbackServer server = start();
    auto result = outcome(server);
    std::string answer = tcp_exchange(server.port, c.pieces, 100ms);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Signed in."), std::string::npos);
    // The body starts after the blank line, whose four characters are skipped.
    std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    // An ASSERT, because get() on a future that never becomes ready would hang the test.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    CallbackOutcome got = result.get();
    ASSERT_TRUE(got.params) << got.error;
    EXPECT_EQ(*got.params, c.expected);
    // It served its request and stopped listening.
    EXPECT_EQ(tcp_exchange(server.port, {"GET /callback?code=again HTTP/1.1\r\n\r\n"}), "<connect failed>");
  }
}

// A stray request is one for another path, with another method, or one that cannot be read. It
// gets an answer but must not end the sign-in. The path has to match exactly, so "/callback/" is a
// 404, and the method is case-sensitive, so "get" is a 400.
TEST_F(CallbackServerTest, StrayRequestsGetTheirPageAndTheListenerKeepsWaiting) {
  CallbackServer server = start();
  auto result = outcome(server);
  struct Case {
    std::vector<std::string> pieces;
    // Closes the sending side after the pieces. The empty connection needs it: the listener then
    // sees the end of the input instead of waiting for more.
    bool half_close;
    std::string status;
  };
  const Case cases[] = {
      {{"GET /callback/?code=x HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 404 Not Found"},
      {{"GET /other?code=x HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 404 Not Found"},
      {{"POST /callback?code=x HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
      {{"get /callback?code=x HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
      {{"GET\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
      {{}, true, "HTTP/1.1 400 Bad Request"},  // empty connection
      {{"GET /callback?code=" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    std::string answer = tcp_exchange(server.port, c.pieces, 0ms, c.half_close);
    EXPECT_EQ(status_line(answer), c.status) << (c.pieces.empty() ? "" : c.pieces[0].substr(0, 40));
    // Of the two statuses in the table only the 404 ends in "Found".
    EXPECT_NE(answer.find(c.status.ends_with("Found") ? "Not found." : "Bad request."), std::string::npos);
    // A wait of zero only polls. A timeout means that the outcome is still open after this
    // request.
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
  }
  // The same listener still takes a good request after all the stray ones, and its outcome carries
  // this code and none of the earlier ones.
  std::string answer = tcp_exchange(server.port, {"GET /callback?code=finally HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get().params, (CallbackParams{"finally", ""}));
}

TEST_F(CallbackServerTest, ASilentConnectionDoesNotHoldTheListener) {
  CallbackServer server = start();
  auto result = outcome(server);
  // A connection that never sends (a browser's speculative pre-connection) is
  // read beside the next one.
  auto silent = std::async(std::launch::async, [&] { return tcp_exchange(server.port, {}); });
  // Gives the silent connection time to be accepted first; otherwise the test could pass without
  // the two ever overlapping.
  std::this_thread::sleep_for(100ms);
  auto start_time = std::chrono::steady_clock::now();
  EXPECT_EQ(status_line(tcp_exchange(server.port, {"GET /callback?code=c HTTP/1.1\r\n\r\n"})), "HTTP/1.1 200 OK");
  // Were connections read one after another, this request would have to wait for the silent one to
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 2s);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get().params);
  // Once the listener has its outcome the silent connection is dropped.
  ASSERT_EQ(silent.wait_for(5s), std::future_status::ready);
  // Dropped without a page: not a single byte was sent to it.
  EXPECT_EQ(silent.get(), "");
}

// A request for the right path without a code ends the listener, unlike a stray one. The
// provider's error and description are joined into the outcome, with "Unknown error" when there is
// no description. The state is blanked out of the text: with the state "st4te", "no to st4te"
// becomes "no to [redacted]".
TEST_F(CallbackServerTest, ProviderErrorsEndItWithTheirDetail) {
  struct Case {
    std::string query;
    std::string error;
    std::string message;
  };
  const Case cases[] = {
      {"", "OAuth callback error: Missing 'code' parameter", "did not return a valid code"},
      {"?error=access_denied", "OAuth callback error: access_denied: Unknown error", "stopped the sign-in flow"},
      {"?error=access_denied&error_description=user+said+no+to+st4te&state=st4te",
       "OAuth callback error: access_denied: user said no to [redacted]", "stopped the sign-in flow"},
  };
  for (const Case& c : cases) {
    CallbackServer server = start("/auth/callback");
    auto result = outcome(server);
    std::string answer = tcp_exchange(server.port, {"GET /auth/callback" + c.query + " HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(answer.find("Couldn\u2019t sign in."), std::string::npos);
    EXPECT_NE(answer.find(c.message), std::string::npos);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    CallbackOutcome got = result.get();
    EXPECT_FALSE(got.params);
    EXPECT_EQ(got.error, c.error);
  }
}

// Being stopped is neither an answer nor a provider error, so it arrives as a system_error thrown
// from the future and not in the error field.
TEST_F(CallbackServerTest, StopSignalDropAndBindFailure) {
  {
    CallbackServer server = start();
    auto result = outcome(server);
    // Sent while the outcome is already being waited for, so it must wake the listener although no
    // connection has come in.
    server.shutdown->send();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(result.get(), std::system_error);
  }
  {
    CallbackServer server = start();
    auto result = outcome(server);
    server.shutdown.reset();  // dropping the sending end stops it too
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(result.get(), std::system_error);
  }
  // Two listeners on different ports run side by side; a second on a port in use fails.
  CallbackServer first = start("/callback", 0);
  CallbackServer second = start("/auth/callback", 0);
  EXPECT_NE(first.port, second.port);
  try {
    // The variable first is still alive here, which keeps its listener running and its port taken;
    // dropping it would free the port.
    start("/callback", first.port);
    ADD_FAILURE() << "bound twice";
  } catch (const OAuthError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to bind callback server on port " + std::to_string(first.port));
  }
}

}  // namespace
}  // namespace tamsu::runtime::oauth

#include "tamsu/desktop/cloud_account/cloud_oauth_loopback.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "private_bus_environment.hpp"
#include "raw_http.hpp"
#include "tamsu/testing/error_of.hpp"

namespace tamsu::desktop::cloud_account {
namespace {

using namespace std::chrono_literals;
using testing::error_of;

class LoopbackListener : public ::testing::Test {
 protected:
  void TearDown() override {
    work.reset();
    io.stop();
    runner.join();
  }

  LoopbackPrepared prepare(LoopbackLimits limits = {}) {
    auto prepared = asio::co_spawn(io, cloud_oauth_loopback_prepare(state, limits), asio::use_future).get();
    std::string_view url = prepared.redirect_url;
    url.remove_prefix(std::string_view("http://127.0.0.1:").size());
    port = static_cast<std::uint16_t>(std::stoi(std::string(url.substr(0, url.find('/')))));
    return prepared;
  }

  std::future<std::string> wait_for(const std::string& id, std::chrono::milliseconds duration) {
    return asio::co_spawn(io, cloud_oauth_loopback_wait_for(state, id, duration), asio::use_future);
  }

  std::string authority() const { return "127.0.0.1:" + std::to_string(port); }
  std::string get(const std::string& path, const std::string& host = "") {
    return send_raw(port, "GET " + path + " HTTP/1.1\r\nHost: " + (host.empty() ? authority() : host) + "\r\n\r\n");
  }
  std::string post(const std::string& path, const std::string& body, bool with_length = true,
                   const std::string& origin = "") {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + authority() +
                          "\r\nOrigin: " + (origin.empty() ? "http://" + authority() : origin) +
                          "\r\nContent-Type: text/plain\r\n";
    if (with_length) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return send_raw(port, request + "\r\n" + body);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  CloudOAuthLoopbackState state;
  std::uint16_t port = 0;
};

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST_F(LoopbackListener, ThePageIsServedAtItsOwnPathToItsOwnHostOnly) {
  auto prepared = prepare();
  EXPECT_EQ(prepared.request_id.size(), std::string_view("cloud_oauth_").size() + 32);
  EXPECT_TRUE(prepared.request_id.starts_with("cloud_oauth_"));
  EXPECT_EQ(prepared.request_id[12 + 12], '4');
  EXPECT_EQ(prepared.redirect_url, "http://" + authority() + "/oauth/" + prepared.request_id);
  EXPECT_EQ(to_json_text(prepared),
            R"({"requestId":")" + prepared.request_id + R"(","redirectUrl":")" + prepared.redirect_url + "\"}");

  std::string page = get("/oauth/" + prepared.request_id + "?x=1");
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.find("\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n<!DOCTYPE html>"), std::string::npos);
  EXPECT_NE(page.find("data-status=\"loading\""), std::string::npos);
  EXPECT_NE(page.find("<title>Tamsu sign-in</title>"), std::string::npos);
  EXPECT_NE(page.find("\"" + prepared.request_id + "\""), std::string::npos);
  // The listener keeps serving it.
  EXPECT_EQ(status_line(get("/oauth/" + prepared.request_id)), "HTTP/1.1 200 OK");

  std::string not_found = get("/favicon.ico");
  EXPECT_EQ(status_line(not_found), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(not_found.ends_with("\r\n\r\nNot found"));
  EXPECT_EQ(status_line(get("/oauth/" + prepared.request_id, "attacker.example:" + std::to_string(port))),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(send_raw(port, "HEAD / HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(send_raw(
                port, "PUT /complete/" + prepared.request_id + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(send_raw(port, "GE\r\n\r\n")), "HTTP/1.1 404 Not Found");
}

TEST_F(LoopbackListener, OnlyOurPagesPostToTheRightIdDeliver) {
  auto prepared = prepare();
  auto waiting = wait_for(prepared.request_id, 3s);
  EXPECT_EQ(status_line(post("/complete/cloud_oauth_other", "#token=x")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(post("/complete/" + prepared.request_id, "#token=x", true, "http://attacker.example")),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);

  std::string answer = post("/complete/" + prepared.request_id, "  #access=abc&state=1 \n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer.ends_with("Content-Length: 2\r\nConnection: close\r\nCache-Control: no-store\r\n\r\nOK"));
  EXPECT_EQ(waiting.get(), "#access=abc&state=1");
  // Each id is waited for once, and the listener has stopped.
  EXPECT_EQ(error_of([&] { wait_for(prepared.request_id, 3s).get(); }), "OAuth callback was not started.");
  EXPECT_EQ(get("/oauth/" + prepared.request_id), "connect failed");
}

TEST_F(LoopbackListener, APostWithoutLengthDeliversTheEmptyText) {
  auto prepared = prepare();
  auto waiting = wait_for(" " + prepared.request_id + " ", 3s);
  EXPECT_EQ(status_line(post("/complete/" + prepared.request_id, "", false)), "HTTP/1.1 200 OK");
  EXPECT_EQ(waiting.get(), "");
}

TEST_F(LoopbackListener, RequestsThatBreakTheReadingRulesAreClosedUnanswered) {
  LoopbackLimits limits;
  limits.read_limit = 100ms;
  auto prepared = prepare(limits);
  std::string head = "POST /complete/" + prepared.request_id + " HTTP/1.1\r\nHost: " + authority() + "\r\n";
  for (const char* length : {"70000", "-1", "abc", "18446744073709551616"}) {
    EXPECT_EQ(send_raw(port, head + "Content-Length: " + length + "\r\n\r\n#x"), "") << length;
  }
  EXPECT_EQ(
      send_raw(port, "GET /oauth/" + prepared.request_id + " HTTP/1.1\r\nHost: " + authority() + "\r\nX: \xff\r\n\r\n"),
      "");
  // Silent past the read limit, and a head that never ends within 64 KiB.
  EXPECT_EQ(send_raw(port, "GET /oauth/"), "");
  EXPECT_EQ(send_raw(port, "GET /" + std::string(70000, 'a')), "");
  // The listener is still there for the real page.
  EXPECT_EQ(status_line(get("/oauth/" + prepared.request_id)), "HTTP/1.1 200 OK");
}

// A connection that sends nothing until the listener closes it.
class SilentConnection {
 public:
  explicit SilentConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SilentConnection() { ::close(fd_); }
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;

  bool connected() const { return connected_; }
  // Whether the listener closed it within `limit`.
  bool closed_within(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The real read limit of 10 s: a connection that never speaks (a browser's
// preconnect) is served beside the browser's request, not before it.
TEST_F(LoopbackListener, ASilentConnectionDoesNotHoldUpTheRealRequest) {
  auto prepared = prepare();
  auto waiting = wait_for(prepared.request_id, 5s);
  SilentConnection preconnect(port);
  ASSERT_TRUE(preconnect.connected());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(status_line(get("/oauth/" + prepared.request_id)), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(post("/complete/" + prepared.request_id, "#token=x")), "HTTP/1.1 200 OK");
  EXPECT_EQ(waiting.get(), "#token=x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The delivery ends the listener and the connections it still held.
  EXPECT_TRUE(preconnect.closed_within(1s));
}

// A process connecting again and again without a word: it never fills the
// listener, whose oldest connection goes when a newer one comes past the
// bound, and the browser's request is answered at once all the same.
TEST_F(LoopbackListener, AReconnectLoopDoesNotHoldTheSignIn) {
  auto prepared = prepare();
  auto waiting = wait_for(prepared.request_id, 5s);
  SilentConnection first(port);
  ASSERT_TRUE(first.connected());
  struct ReconnectLoop {
    std::atomic<bool> stop = false;
    std::atomic<int> made = 0;
    std::thread thread;
    ~ReconnectLoop() {
      stop = true;
      thread.join();
    }
  } loop;
  loop.thread = std::thread([&loop, port = port] {
    std::deque<std::unique_ptr<SilentConnection>> open;
    while (!loop.stop) {
      open.push_back(std::make_unique<SilentConnection>(port));
      if (open.back()->connected()) ++loop.made;
      if (open.size() > 64) open.pop_front();
    }
  });
  while (loop.made < 100) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(first.closed_within(2s)) << "the oldest silent connection was kept past the bound";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(status_line(get("/oauth/" + prepared.request_id)), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(post("/complete/" + prepared.request_id, "#token=y")), "HTTP/1.1 200 OK");
  EXPECT_EQ(waiting.get(), "#token=y");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(LoopbackListener, TheListenersDeadlineEndsTheWait) {
  EXPECT_EQ(LoopbackLimits{}.deadline, 300000ms);
  EXPECT_EQ(LoopbackLimits{}.read_limit, 10000ms);
  LoopbackLimits limits;
  limits.deadline = 150ms;
  auto prepared = prepare(limits);
  EXPECT_EQ(error_of([&] { wait_for(prepared.request_id, 3s).get(); }), "OAuth sign-in timed out. Try again.");
}

TEST_F(LoopbackListener, AShortWaitGivesUpWhileTheListenerRuns) {
  auto prepared = prepare();
  EXPECT_EQ(error_of([&] { wait_for(prepared.request_id, 50ms).get(); }), "OAuth sign-in timed out. Try again.");
  EXPECT_EQ(status_line(get("/oauth/" + prepared.request_id)), "HTTP/1.1 200 OK");
  // A later post finds nobody waiting and is still answered.
  EXPECT_EQ(status_line(post("/complete/" + prepared.request_id, "#late")), "HTTP/1.1 200 OK");
  EXPECT_EQ(error_of([&] { wait_for("cloud_oauth_never", 50ms).get(); }), "OAuth callback was not started.");
}

TEST(LoopbackWait, TheRequestedTimeIsClamped) {
  EXPECT_EQ(loopback_wait_duration(std::nullopt), 180000ms);
  EXPECT_EQ(loopback_wait_duration(10), 1000ms);
  EXPECT_EQ(loopback_wait_duration(5000), 5000ms);
  EXPECT_EQ(loopback_wait_duration(3600000), 600000ms);
}

}  // namespace
}  // namespace tamsu::desktop::cloud_account

/*
 * Runs a small HTTP listener on the loopback address that waits for one OAuth redirect and hands
 * its outcome to the sign-in flow. start_callback_server binds the port and spawns run_listener,
 * which races accept_loop against the shutdown channel; an accepted connection gets its own
 * serve_connection. These coroutines share one Listener and run on its strand, so its fields need
 * no mutex. The first GET of the expected path stops the listener, is answered with a page, and
 * then delivers the outcome through the result channel. Sending or dropping CallbackShutdown ends
 * the wait instead.
 */
#include "tamsu/runtime/credentials/callback_server.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tamsu/provider/error.hpp"
#include "tamsu/runtime/credentials/records.hpp"

namespace tamsu::runtime::oauth {

namespace {

using asio::ip::tcp;
// Errors come back as values in a tuple, so a failed read, write or accept is handled where it
// happens instead of being thrown through a detached coroutine.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kInvalidCallback =
    "This sign-in callback is not valid. Return to Tamsu and try signing in again.";

struct Listener {
  Listener(asio::strand<asio::any_io_executor> s, tcp::acceptor a) : strand(std::move(s)), acceptor(std::move(a)) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::string path;
  std::shared_ptr<CallbackResultChannel> result;
  std::shared_ptr<CallbackShutdownChannel> shutdown;
  // Set once a connection carries the final request, or the listener stops.
  bool done = false;
  // Weak, so that a connection lives as long as its own coroutine and this list cannot keep a
  // finished socket open.
  std::vector<std::weak_ptr<tcp::socket>> connections;

  // Stops accepting and drops the connections still being read, except `keep`.
  void stop(const tcp::socket* keep = nullptr) {
    done = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : connections) {
      auto socket = weak.lock();
      if (socket && socket.get() != keep) socket->close(ignored);
    }
    connections.clear();
  }
};

std::string_view reason_phrase(std::uint16_t status) {
  if (status == 404) return "Not Found";
  if (status == 400) return "Bad Request";
  return "OK";
}

// Write failures are ignored: the outcome stays what it is.
asio::awaitable<void> send_response(tcp::socket& socket, std::uint16_t status, std::string_view title,
                                    std::string_view message) {
  std::string body = render_auth_response_page(title, message);
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The returned views point into `line`, so its buffer has to outlive them. A run of blanks counts
// as one break: GET /cb?code=a HTTP/1.1 gives three words.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v'))
      ++i;
    std::size_t start = i;
    while (i < line.size() &&
           !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v'))
      ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The outcome of the redirect's query: a code, or the provider's error.
CallbackOutcome outcome_of_query(std::string_view query, std::string& title, std::string& message) {
  auto params = parse_query(query);
  auto value = [&](const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  std::string code = value("code"), state = value("state");
  // A non-empty code wins even when an error is present; an empty one counts as missing. The state
  // is passed on without being compared here.
  if (!code.empty()) {
    title = "Signed in.";
    message = "Your account is connected. You can close this window and return to Tamsu.";
    return CallbackOutcome{CallbackParams{std::move(code), std::move(state)}, {}};
  }
  std::string error = value("error");
  auto description = params.find("error_description");
  std::string text = error.empty()
                         ? std::string("Missing 'code' parameter")
                         : error + ": " + (description == params.end() ? "Unknown error" : description->second);
  const std::string sensitive[] = {state};
  std::optional<std::string_view> error_code;
  if (!error.empty()) error_code = error;
  // The state is named as a sensitive value for the error text; an empty one is left out of the
  // list.
  std::span<const std::string> hidden = state.empty() ? std::span<const std::string>() : std::span(sensitive);
  auto detail = provider::ProviderError::stream_with_sensitive_values("oauth", "callback", text, error_code, hidden);
  title = "Couldn\u2019t sign in.";
  message = error.empty() ? "The provider did not return a valid code. Return to Tamsu and try signing in again."
                          : "The provider stopped the sign-in flow. Return to Tamsu and try signing in again.";
  return CallbackOutcome{std::nullopt, "OAuth callback error: " + detail.display()};
}

void deliver(Listener& listener, CallbackOutcome outcome) {
  // A flow that has gone away leaves the value in the buffer, unread.
  listener.result->try_send(asio::error_code{}, std::move(outcome));
}

// Reads one request line (at most kCallbackMaxRequestLine bytes, within the
// read time-out) and answers it; only a GET of the expected path ends the listener.
asio::awaitable<void> serve_connection(std::shared_ptr<Listener> listener, std::shared_ptr<tcp::socket> socket) {
  using namespace asio::experimental::awaitable_operators;
  std::string buffer;
  asio::steady_timer timer(listener->strand, std::chrono::seconds(kCallbackReadTimeoutSeconds));
  auto reading = asio::async_read_until(*socket, asio::dynamic_buffer(buffer, kCallbackMaxRequestLine), '\n', kTuple);
  auto expiry = timer.async_wait(kTuple);
  // Neither side throws, so the first to finish wins and the other is cancelled: index 0 is the
  // read, index 1 the time-out.
  auto first = co_await (std::move(reading) || std::move(expiry));
  // Another connection claimed the outcome, or the listener stopped, during the read; this socket
  // may already be closed.
  if (listener->done) co_return;

  bool judged = false;
  if (first.index() == 0) {
    // A line longer than the buffer limit ends the read with an error other than eof, so it is not
    // judged and gets the 400 below, as a time-out does.
    auto [ec, n] = std::get<0>(first);
    // A line that arrived whole, or bytes that ended with the connection.
    judged = !ec || (ec == asio::error::eof && !buffer.empty());
  }
  std::string_view line;
  if (judged) {
    line = buffer;
    if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  auto words = words_of(line);
  if (words.size() < 2 || words[0] != "GET") {
    co_await send_response(*socket, 400, "Bad request.", kInvalidCallback);
    co_return;
  }
  std::string_view target = words[1];
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  // The listener keeps accepting after this answer, so a stray request, such as a browser asking
  // for an icon, does not end the sign-in.
  if (path != listener->path) {
    co_await send_response(*socket, 404, "Not found.", kInvalidCallback);
    co_return;
  }
  std::string title, message;
  CallbackOutcome outcome = outcome_of_query(query, title, message);
  // On this path nothing suspends between the check of `done` and this call, so on the strand just
  // one connection can claim the outcome. It has to come before the page is sent, because that
  // wait would let another connection in. This socket is spared so that its page can still be
  // written.
  listener->stop(socket.get());
  std::uint16_t status = outcome.params ? 200 : 400;
  co_await send_response(*socket, status, title, message);
  deliver(*listener, std::move(outcome));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener) {
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(kTuple);
    // Aborted: the stop signal won the race (run_listener ends it all).
    if (listener->done || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      listener->stop();
      deliver(*listener, CallbackOutcome{std::nullopt, "Accept failed: " + ec.message()});
      co_return;
    }
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    listener->connections.push_back(connection);
    std::erase_if(listener->connections, [](const auto& weak) { return weak.expired(); });
    asio::co_spawn(listener->strand, serve_connection(listener, connection), asio::detached);
  }
}

asio::awaitable<void> run_listener(std::shared_ptr<Listener> listener) {
  using namespace asio::experimental::awaitable_operators;
  auto accepting = accept_loop(listener);
  auto stopping = listener->shutdown->async_receive(kTuple);
  co_await (std::move(accepting) || std::move(stopping));
  // Read before stop(), which sets `done` itself and would hide whether an outcome was claimed.
  // Without one the result channel is closed, which wakes a waiting flow with an error.
  bool delivered = listener->done;
  listener->stop();
  // A connection that claimed the outcome delivers it once its page is written.
  if (!delivered) listener->result->close();
}

}  // namespace

// The channel held before is closed first, which stops the listener it controlled. Self-assignment
// is excluded because it would close the handle's own channel.
CallbackShutdown& CallbackShutdown::operator=(CallbackShutdown&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

// Closing is enough to stop the listener: its pending receive finishes with an error, and that
// ends the race in run_listener.
CallbackShutdown::~CallbackShutdown() {
  if (channel_) channel_->close();
}

void CallbackShutdown::send() {
  if (!channel_) return;
  channel_->try_send(asio::error_code{}, true);
  channel_->close();
  channel_.reset();
}

// Throws before anything is spawned if the port cannot be taken. Port 0 lets the system choose
// one, and server.port then holds the number actually bound.
asio::awaitable<CallbackServer> start_callback_server(std::string path, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  tcp::acceptor acceptor(strand);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw OAuthError("Failed to bind callback server on port " + std::to_string(port));

  auto listener = std::make_shared<Listener>(strand, std::move(acceptor));
  listener->path = std::move(path);
  // One buffered slot lets deliver succeed when the flow is not yet waiting.
  listener->result = std::make_shared<CallbackResultChannel>(executor, 1);
  listener->shutdown = std::make_shared<CallbackShutdownChannel>(strand, 1);
  CallbackServer server;
  // Read before the listener is spawned, since a listener that has stopped has closed its
  // acceptor.
  server.port = listener->acceptor.local_endpoint().port();
  server.result = listener->result;
  server.shutdown.emplace(listener->shutdown);
  asio::co_spawn(strand, run_listener(listener), asio::detached);
  co_return server;
}

}  // namespace tamsu::runtime::oauth

#include "tamsu/desktop/cloud_account/cloud_oauth_loopback.hpp"

#include <algorithm>
#include <charconv>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tamsu/core/async/fan_in.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/random.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::cloud_account {

namespace {

using asio::ip::tcp;
// Operations return their error code as a value instead of throwing, so a closed socket or a
// cancelled timer is an ordinary result here.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Counts the head and the body together.
constexpr std::size_t kMaxRequestBytes = 65536;
constexpr std::size_t kChunk = 4096;
// Connections served at once. A browser opens a few (a preconnect beside the
// real request); past this the connection waiting longest is dropped, so
// silent connections can delay the sign-in by no more than one read limit.
constexpr std::size_t kMaxConnections = 16;

// What the listener hands to the waiting command: the posted text, or an error sentence.
struct Delivery {
  bool ok = false;
  std::string text;
};

using Sender = core::async::UnboundedSender<Delivery>;
using Receiver = core::async::UnboundedReceiver<Delivery>;

}  // namespace

// A receiver enters when a sign-in is prepared and leaves when a wait claims it. The mutex covers
// only the map access and is not held across a co_await.
struct CloudOAuthLoopbackState::Impl {
  std::mutex mutex;
  std::unordered_map<std::string, Receiver> pending;
};

CloudOAuthLoopbackState::CloudOAuthLoopbackState() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
CloudOAuthLoopbackState::~CloudOAuthLoopbackState() = default;

namespace {

std::string new_request_id() {
  // From the kernel's generator, which OpenSSL's would have read too.
  unsigned char bytes[16];
  if (!core::fill_random(bytes)) throw CloudOAuthLoopbackError("Unable to create an OAuth request id.");
  // Sets the version and variant bits of a version 4 UUID and leaves the other 122 bits random:
  // 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "cloud_oauth_";
  // Sixteen bytes give 32 digits without hyphens, which fit into a URL path as they are.
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return id;
}

// One accepted connection while it is served.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

// State shared by the accept loop and the coroutines that serve connections. Each of them holds a
// shared_ptr to it, so it lives until the last one ends.
struct Listener {
  Listener(tcp::acceptor a, std::string id, std::uint16_t p, Sender s, LoopbackLimits l)
      : acceptor(std::move(a)), request_id(std::move(id)), port(p), sender(std::move(s)), limits(l) {}
  tcp::acceptor acceptor;
  std::string request_id;
  std::uint16_t port;
  std::optional<Sender> sender;  // used at most once
  LoopbackLimits limits;
  bool stopped = false;
  // The connections being served, oldest first.
  std::list<std::shared_ptr<Connection>> connections;

  // The first delivery wins. Dropping the sender makes a later call do nothing, as when two
  // connections post at nearly the same time.
  void deliver(Delivery delivery) {
    if (!sender) return;
    sender->send(std::move(delivery));
    sender.reset();
  }
};

// Text of one line, without its line feed and one carriage return before it.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The value of the first header line named `name` (ASCII case ignored), trimmed.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  // The head starts with the request line, which goes through the same test; lines without a colon
  // are skipped.
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (core::text::ascii_iequals(core::text::trim(line.substr(0, colon)), name)) {
      return core::text::trim(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

// The Content-Length of a header block: 0 without one, nothing when it is not a plain number.
std::optional<std::uint64_t> content_length(std::string_view head) {
  auto found = header_value(head, "content-length");
  if (!found) return 0;
  std::string_view value = *found;
  // One plus sign is accepted: "+12" reads as 12, while "++1", "12a" and an empty value give
  // nothing.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // A row of digits too large for 64 bits is caught here, since from_chars then reports an error.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// One whole request, or nothing when the peer closes, the request breaks a
// rule or grows past its limit.
asio::awaitable<std::optional<std::string>> read_loopback_request(tcp::socket& socket) {
  std::string buffer;
  char chunk[kChunk];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk, kChunk), kTuple);
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(chunk, n);
    if (buffer.size() > kMaxRequestBytes) co_return std::nullopt;
    // Searches the whole buffer again, so an end of head split between two reads is still found.
    // Body bytes that came with the head stay in the buffer.
    if (buffer.size() >= 4) head_end = buffer.find("\r\n\r\n");
  }
  std::size_t head_length = head_end + 4;
  // A view into `buffer`: the appends below can move the storage, so it must not be used after
  // them.
  std::string_view head = std::string_view(buffer).substr(0, head_length);
  if (!core::text::is_valid_utf8(head)) co_return std::nullopt;
  auto body_length = content_length(head);
  // The buffer is within the limit here, so the subtraction cannot wrap, and testing before the
  // addition below keeps a huge length from overflowing it. A head of 500 bytes leaves at most
  // 65036 for the body.
  if (!body_length || *body_length > kMaxRequestBytes - head_length) co_return std::nullopt;
  std::size_t full = head_length + static_cast<std::size_t>(*body_length);
  while (buffer.size() < full) {
    std::size_t want = std::min(kChunk, full - buffer.size());
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk, want), kTuple);
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(chunk, n);
  }
  // Bytes past the declared length are dropped; without a Content-Length the body is empty.
  buffer.resize(full);
  if (!core::text::is_valid_utf8(buffer)) co_return std::nullopt;
  co_return buffer;
}

// Sends the whole response and closes the connection, so each connection serves one request.
// `bytes` lives in the coroutine's frame and so outlasts the write. The result of the write is
// ignored: a peer that has gone changes nothing for the listener.
asio::awaitable<void> write_response(tcp::socket& socket, std::string_view status, std::string_view content_type,
                                     std::string_view body) {
  std::string bytes = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(content_type) +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + std::string(body);
  co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The request target's path (before any "?").
std::string_view target_path(std::string_view request_line, std::size_t method_length) {
  // `method_length` includes the space after the method: "POST /complete/x?y HTTP/1.1" with 5
  // gives "/complete/x".
  std::string_view rest = request_line.substr(method_length);
  std::string_view target = rest.substr(0, rest.find(' '));
  return target.substr(0, target.find('?'));
}

// Whether the connection delivered the posted text.
asio::awaitable<bool> handle_loopback_connection(Listener& listener, tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  // The limit covers the reading of the request, not the answer. Whichever of the two finishes
  // first cancels the other; index 0 is the request.
  asio::steady_timer timer(socket.get_executor(), listener.limits.read_limit);
  auto reading = read_loopback_request(socket);
  auto expiry = timer.async_wait(kTuple);
  auto first = co_await (std::move(reading) || std::move(expiry));
  if (first.index() != 0 || !std::get<0>(first)) co_return false;
  const std::string& request = *std::get<0>(first);

  std::string_view line = first_line(request);
  std::string authority = "127.0.0.1:" + std::to_string(listener.port);
  std::string_view head = std::string_view(request).substr(0, request.find("\r\n\r\n"));
  // Another Host is a page that reached us through a name it controls (DNS
  // rebinding); it gets nothing.
  auto host = header_value(head, "host");
  bool our_host = host && *host == authority;
  constexpr std::string_view kNotFound = "404 Not Found";
  constexpr std::string_view kText = "text/plain; charset=utf-8";

  if (our_host && line.size() >= 4 && line.starts_with("GET ") &&
      target_path(line, 4) == "/oauth/" + listener.request_id) {
    co_await write_response(socket, "200 OK", "text/html; charset=utf-8", completion_page_html(listener.request_id));
    // Serving the page does not end the listener, so the page can be loaded again and its POST can
    // still arrive.
    co_return false;
  }
  if (our_host && line.size() > 4 && line.starts_with("POST ") &&
      target_path(line, 5) == "/complete/" + listener.request_id) {
    // Only our own page may post: a browser names the page's origin.
    auto origin = header_value(head, "origin");
    if (origin && *origin == "http://" + authority) {
      std::string_view body;
      std::size_t start = request.find("\r\n\r\n");
      if (start != std::string::npos) {
        body = std::string_view(request).substr(start + 4);
        body = body.substr(0, body.find("\r\n\r\n"));
      }
      std::string text(core::text::trim(body));
      // The answer goes out before the text is handed over. The true result makes the caller stop
      // the listener, which closes the sockets, and the page would otherwise miss its "OK".
      co_await write_response(socket, "200 OK", kText, "OK");
      listener.deliver(Delivery{true, std::move(text)});
      co_return true;
    }
  }
  // A wrong host, path, id or origin all get this same answer.
  co_await write_response(socket, kNotFound, kText, "Not found");
  co_return false;
}

// Ends the listener: no more connections, and those being served are closed.
void stop_listener(Listener& listener) {
  // Set before the closing, because the pending accept then ends with an error and the accept loop
  // must find the flag when it wakes.
  listener.stopped = true;
  asio::error_code ignored;
  listener.acceptor.close(ignored);
  // Ends the pending reads with an error. Their coroutines resume later on the strand, so none of
  // them changes the list during this loop.
  for (const auto& connection : listener.connections) connection->socket.close(ignored);
  listener.sender.reset();
}

// Serves one connection beside the others, on the listener's strand.
asio::awaitable<void> serve_loopback_connection(std::shared_ptr<Listener> listener,
                                                std::shared_ptr<Connection> connection) {
  // The shared_ptr parameters keep the listener and the socket alive while this is suspended, even
  // after the accept loop has dropped the connection from the list.
  const bool delivered = co_await handle_loopback_connection(*listener, connection->socket);
  // Finds nothing when the accept loop has already removed the connection to make room.
  listener->connections.remove(connection);
  if (delivered && !listener->stopped) stop_listener(*listener);
}

// Accepts connections until one delivers the text or the deadline passes. It must run on the
// listener's strand, because the coroutines it starts take over its executor and share the
// listener without a lock.
asio::awaitable<void> run_loopback_listener(std::shared_ptr<Listener> listener) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Made once, outside the loop, so new connections do not extend the total time.
  asio::steady_timer deadline(executor, listener->limits.deadline);
  while (!listener->stopped) {
    auto accepting = listener->acceptor.async_accept(kTuple);
    auto expiring = deadline.async_wait(kTuple);
    auto first = co_await (std::move(accepting) || std::move(expiring));
    if (listener->stopped) break;  // a connection delivered the text
    if (first.index() == 1) {
      // The waiter gets the error sentence before the sender goes.
      listener->deliver(Delivery{false, std::string(kTimedOut)});
      stop_listener(*listener);
      break;
    }
    auto [ec, socket] = std::move(std::get<0>(first));
    if (ec) continue;
    if (listener->connections.size() >= kMaxConnections) {
      asio::error_code ignored;
      // The closed socket ends that connection's read, and its coroutine then finishes by itself.
      listener->connections.front()->socket.close(ignored);
      listener->connections.pop_front();
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    // Listed before it is served, so that stop_listener can reach it and its coroutine can remove
    // it.
    listener->connections.push_back(connection);
    asio::co_spawn(executor, serve_loopback_connection(listener, std::move(connection)), asio::detached);
  }
}

}  // namespace

std::string to_json_text(const LoopbackPrepared& prepared) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().key("requestId").string(prepared.request_id).key("redirectUrl").string(prepared.redirect_url);
  w.end_object();
  return out;
}

// Returns as soon as the listener is bound; the accept loop then runs on its own until it delivers
// or times out. The URL in the result is the one to open in the browser.
asio::awaitable<LoopbackPrepared> cloud_oauth_loopback_prepare(CloudOAuthLoopbackState& state, LoopbackLimits limits) {
  std::string request_id = new_request_id();
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  tcp::acceptor acceptor(strand);
  // Port 0 lets the system choose a free port, which is read back below for the URL and the Host
  // check.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // After the first failure the remaining steps are skipped and `ec` keeps its error for the one
  // throw below.
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw CloudOAuthLoopbackError("Unable to start local OAuth callback listener: " + ec.message());
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) throw CloudOAuthLoopbackError("Unable to read local OAuth callback address: " + ec.message());

  LoopbackPrepared prepared{request_id, "http://127.0.0.1:" + std::to_string(bound.port()) + "/oauth/" + request_id};
  auto [sender, receiver] = core::async::make_unbounded_channel<Delivery>();
  {
    // The receiver is stored before the id is returned, so a wait with that id finds it even if
    // the text has already arrived.
    std::lock_guard lock(state.impl().mutex);
    state.impl().pending.insert_or_assign(request_id, std::move(receiver));
  }
  auto listener = std::make_shared<Listener>(std::move(acceptor), request_id, bound.port(), std::move(sender), limits);
  asio::co_spawn(strand, run_loopback_listener(std::move(listener)), asio::detached);
  co_return prepared;
}

// Three minutes without a value, otherwise between one second and ten minutes: 0 becomes 1000 and
// 700000 becomes 600000.
std::chrono::milliseconds loopback_wait_duration(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(180000);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 1000, 600000));
}

asio::awaitable<std::string> cloud_oauth_loopback_wait(CloudOAuthLoopbackState& state, std::string request_id,
                                                       std::optional<std::uint64_t> timeout_ms) {
  auto duration = loopback_wait_duration(timeout_ms);
  co_return co_await cloud_oauth_loopback_wait_for(state, std::move(request_id), duration);
}

asio::awaitable<std::string> cloud_oauth_loopback_wait_for(CloudOAuthLoopbackState& state, std::string request_id,
                                                           std::chrono::milliseconds duration) {
  std::optional<Receiver> receiver;
  {
    std::lock_guard lock(state.impl().mutex);
    auto it = state.impl().pending.find(std::string(core::text::trim(request_id)));
    if (it != state.impl().pending.end()) {
      // Taken out under the lock, so of two waits for one id only the first gets the receiver; the
      // second is told that the callback was not started.
      receiver.emplace(std::move(it->second));
      state.impl().pending.erase(it);
    }
  }
  if (!receiver) throw CloudOAuthLoopbackError("OAuth callback was not started.");
  core::async::Deadline deadline{std::chrono::steady_clock::now() + duration};
  core::async::FanIn<Receiver, core::async::Deadline> fan_in(*receiver, deadline);
  auto item = co_await fan_in.next();
  // Index 1 is the deadline. The receiver is already out of the map, so the same id cannot be
  // waited for again.
  if (item.index() == 1) throw CloudOAuthLoopbackError(std::string(kTimedOut));
  auto& delivery = std::get<0>(item);
  // An empty item means that the channel ended without a delivery; a delivery that is not ok
  // carries the listener's own error sentence.
  if (!delivery) throw CloudOAuthLoopbackError("OAuth callback listener stopped before sign-in completed.");
  if (!delivery->ok) throw CloudOAuthLoopbackError(delivery->text);
  co_return std::move(delivery->text);
}

}  // namespace tamsu::desktop::cloud_account

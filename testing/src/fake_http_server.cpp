/*
 * Runs a scripted HTTP/1.1 server on the loopback address for tests. Responses are queued ahead of
 * time. One accept thread gives each connection its own worker thread, which reads a request,
 * takes the next queued response or the fallback, records the request, and then plays the response
 * with its delays, gates and chosen ending. Queue, records, counters and open descriptors are
 * shared under one mutex, and a condition variable wakes tests that wait for requests or closed
 * connections. Stopping sets a flag, wakes the pollers through an eventfd, and joins the accept
 * thread before the workers.
 */
#include "tamsu/testing/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tamsu::testing {

namespace {

// Bounds the request head and single lines of a chunked body. It is checked before another read,
// so a buffer can pass it by up to one read of 16384 bytes. Body size has no such bound.
constexpr std::size_t kMaxRequestHead = 1024 * 1024;

// Folds ASCII letters alone and ignores the locale, which is what header names need.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first match wins. The pointer leads into `headers`, so it is valid only until that list
// changes.
const HeaderList::value_type* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return &h;
  }
  return nullptr;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Site Overloaded";
    default: return "Unknown";
  }
}

// 32 characters hold any 64-bit value, which needs 16 hex digits at most, so `ec` needs no check.
std::string to_hex(std::size_t n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, end);
}

}  // namespace

// ---- FakeResponse and helpers ----

FakeResponse FakeResponse::text(int status, std::string body, HeaderList headers) {
  FakeResponse r;
  r.status = status;
  r.headers = std::move(headers);
  // A type given by the caller, in any letter case, is kept; the default fills in only when there
  // is none.
  if (!find_header(r.headers, "content-type")) r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  // An empty body gives no part at all, so the computed length is 0.
  if (!body.empty()) r.body.push_back({std::move(body), {}});
  return r;
}

FakeResponse FakeResponse::json(int status, std::string body, HeaderList headers) {
  // The type has to be set before the call to text(), which would otherwise add text/plain.
  if (!find_header(headers, "content-type")) headers.emplace_back("Content-Type", "application/json");
  return text(status, std::move(body), std::move(headers));
}

FakeResponse FakeResponse::event_stream(std::vector<BodyPart> parts) {
  FakeResponse r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.body = std::move(parts);
  // Chunked framing lets the parts go out one by one without a total length in the head.
  r.framing = Framing::Chunked;
  return r;
}

FakeResponse& FakeResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

void Gate::open() {
  {
    // The flag is set under the lock so that a waiter cannot miss it between testing it and going
    // to sleep.
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool Gate::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns at once when the gate is already open. On a time-out the result is the flag's value at
  // that moment, so false means still closed.
  return opened_.wait_for(lock, limit, [this] { return open_; });
}

std::vector<BodyPart> split_at(std::string_view bytes, const std::vector<std::size_t>& offsets,
                               std::chrono::milliseconds delay) {
  std::vector<BodyPart> parts;
  std::size_t start = 0;
  for (std::size_t offset : offsets) {
    // Offsets that do not move forward or that reach the end are skipped, so no cut makes an empty
    // part. For "abcdef" with offsets 2, 2, 9, 4 the parts are "ab", "cd" and "ef": the second 2
    // and the 9 are dropped.
    if (offset <= start || offset >= bytes.size()) continue;
    parts.push_back(
        {std::string(bytes.substr(start, offset - start)), parts.empty() ? std::chrono::milliseconds(0) : delay});
    start = offset;
  }
  // The remainder is added even when nothing was cut, so the result has at least one part, and
  // empty input gives one empty part. The first part has no delay; the later ones wait `delay`.
  parts.push_back({std::string(bytes.substr(start)), parts.empty() ? std::chrono::milliseconds(0) : delay});
  return parts;
}

std::vector<BodyPart> split_every(std::string_view bytes, std::size_t size, std::chrono::milliseconds delay) {
  std::vector<std::size_t> offsets;
  // Seven bytes by 3 give offsets 3 and 6, thus parts of 3, 3 and 1. A size of 0 gives no offsets
  // and leaves the bytes whole; without that test the loop would not advance.
  for (std::size_t at = size; size > 0 && at < bytes.size(); at += size) offsets.push_back(at);
  return split_at(bytes, offsets, delay);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // With a repeated header this is the first value; header_values() returns them all in order of
  // arrival.
  if (const auto* h = find_header(headers, name)) return h->second;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (iequals(h.first, name)) out.push_back(h.second);
  }
  return out;
}

// ---- the server ----

struct FakeHttpServer::Impl {
  int listen_fd = -1;
  // An eventfd that stop() writes once and nobody reads. It therefore stays readable and wakes
  // every thread that polls it, now or later.
  int wake_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  // Notified after a request is recorded and after a connection is closed. Both public waits share
  // it and test their own counter.
  mutable std::condition_variable changed;
  std::deque<FakeResponse> queue;
  FakeResponse fallback = FakeResponse::text(500, "no scripted response");
  std::vector<RecordedRequest> recorded;
  // Also the source of connection numbers, which start at 1.
  std::size_t accepted = 0;
  std::size_t closed = 0;
  // A worker removes its descriptor under the same lock in which it closes it. stop() thus cannot
  // shut down a number the system has already given to something else.
  std::set<int> open_fds;

  struct Worker {
    std::thread thread;
    // Set as the thread's last step, so that joining a worker marked done hardly blocks.
    std::atomic<bool> done{false};
  };
  // A list keeps its elements in place when others are added, erased or spliced away, and each
  // running thread holds a reference to its own element.
  std::list<Worker> workers;  // guarded by mutex

  enum class Ready { Readable, Stopped, TimedOut };

  // Waits for `fd` to become readable (or hung up), for stop(), or for the
  // time-out (-1: none).
  Ready wait_readable(int fd, int timeout_ms) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      // Stop is tested first, so it wins over request data that is ready at the same time. A
      // hang-up counts as readable, and the recv that follows reports the end.
      if (stopping.load() || (fds[1].revents & POLLIN)) return Ready::Stopped;
      if (n == 0) return Ready::TimedOut;
      return Ready::Readable;
    }
  }

  // Sleeps unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds delay) const {
    // A zero delay skips the poll but still reports a stop. Longer delays sleep on the wake
    // descriptor, so stop() cuts them short.
    if (delay.count() <= 0) return !stopping.load();
    pollfd fd{wake_fd, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(delay.count()));
    return !stopping.load();
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
      // end the whole test process. A partial send is handled by dropping the sent bytes and going
      // round again.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads more bytes into `buffer`; false on end, error or stop.
  bool read_more(int fd, std::string& buffer) const {
    if (wait_readable(fd, -1) != Ready::Readable) return false;
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // 0 is an orderly close by the peer and a negative value an error; callers treat both as the
      // end of the connection.
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  // Reads exactly `count` bytes from the front of `buffer` (reading more as needed).
  bool take(int fd, std::string& buffer, std::size_t count, std::string& out) const {
    while (buffer.size() < count) {
      if (!read_more(fd, buffer)) return false;
    }
    // Appends to `out`, which lets successive chunks build up one body. Surplus bytes stay in
    // `buffer` for the next step.
    out.append(buffer, 0, count);
    buffer.erase(0, count);
    return true;
  }

  bool take_line(int fd, std::string& buffer, std::string& line) const {
    for (;;) {
      auto end = buffer.find("\r\n");
      if (end != std::string::npos) {
        // The line is returned without its CRLF, so a blank line comes back as an empty string.
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
      }
      if (buffer.size() > kMaxRequestHead || !read_more(fd, buffer)) return false;
    }
  }

  // Reads one request from the connection; false when there is none.
  bool read_request(int fd, std::string& buffer, RecordedRequest& request) const {
    std::size_t head_end;
    // The buffer may already hold a whole head left over from the previous read, in which case
    // nothing is received here.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxRequestHead || !read_more(fd, buffer)) return false;
    }
    // This view and those cut from it point into `buffer`, so everything needed is copied into
    // `request` before the erase below.
    std::string_view head(buffer.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // Splits at the first and last space. In "GET /a?x=1 HTTP/1.1" these are at 3 and 10, so the
    // target is the 6 characters from 4, with path "/a" and query "x=1". A line with fewer than
    // two spaces ends the connection.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    request.method = std::string(request_line.substr(0, sp1));
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    request.version = std::string(request_line.substr(sp2 + 1));
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
      // Splitting at the first colon keeps later ones in the value: "Host: a:80" gives "Host" and
      // "a:80". A line without a colon is skipped.
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    // The 4 covers the blank line that ends the head. What remains is the start of the body or of
    // the next request.
    buffer.erase(0, head_end + 4);

    // A client that sends this header may hold its body back until it is told to continue, so the
    // interim answer has to go out before the body is read.
    if (auto expect = request.header("expect"); expect && iequals(*expect, "100-continue")) {
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    // Tested before Content-Length, so chunked framing wins when a request has both.
    if (auto te = request.header("transfer-encoding"); te && iequals(trim(*te), "chunked")) {
      for (;;) {
        std::string size_line;
        if (!take_line(fd, buffer, size_line)) return false;
        std::size_t size = 0;
        // Anything from a semicolon on is a chunk extension and is dropped. "1a;x=y" leaves "1a",
        // a chunk of 26 bytes.
        std::string_view digits = trim(std::string_view(size_line).substr(0, size_line.find(';')));
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        if (ec != std::errc() || digits.empty()) return false;
        if (size == 0) {
          // After the zero chunk, trailer lines are read and thrown away up to the blank line, so
          // that the next request begins at the front of the buffer.
          std::string trailer;
          do {
            if (!take_line(fd, buffer, trailer)) return false;
          } while (!trailer.empty());
          break;
        }
        std::string crlf;
        // The CRLF after the chunk's data is consumed too, or the next size line would come out
        // empty.
        if (!take(fd, buffer, size, request.body) || !take(fd, buffer, 2, crlf)) return false;
      }
    } else if (auto length = request.header("content-length")) {
      // With neither framing header the body is empty, and reading on would block on a client that
      // is waiting for its answer.
      std::size_t size = 0;
      std::string_view digits = trim(*length);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
      if (ec != std::errc()) return false;
      if (!take(fd, buffer, size, request.body)) return false;
    }
    return true;
  }

  // Holds the connection until the peer closes it or the server stops.
  void stall(int fd) const {
    // Received bytes are discarded each round, so a client that keeps sending does not fill
    // memory.
    std::string sink;
    while (read_more(fd, sink)) sink.clear();
  }

  // Sends one scripted response; true when the connection can carry another.
  bool answer(int fd, const RecordedRequest& request, const FakeResponse& r) const {
    // Returning false makes serve() close the connection, so here the client sees it end without a
    // single response byte.
    if (r.close_without_response) return false;
    if (r.stall_before_head) {
      stall(fd);
      return false;
    }
    if (!pause(r.head_delay)) return false;

    std::size_t total = 0;
    for (const auto& part : r.body) total += part.bytes.size();
    // These responses carry no body on the wire. The head still goes out, with the computed length
    // if that framing is chosen.
    bool head_only = request.method == "HEAD" || r.status == 204 || r.status == 304;

    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? std::string(reason_phrase(r.status)) : r.reason) + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    // When the script sets a framing header itself, no other is added and the body bytes go out as
    // written, without chunk sizes. A test can so send framing of its own making.
    bool framed_by_script = find_header(r.headers, "content-length") || find_header(r.headers, "transfer-encoding");
    if (!framed_by_script) {
      switch (r.framing) {
        case Framing::ContentLength:
          // A body to be cut short is announced one byte longer than it is: 10 scripted bytes are
          // declared as 11, so the client can tell that the end is missing. A length declared by
          // the script overrides this.
          head += "Content-Length: " +
                  std::to_string(r.declared_length.value_or(total + (r.ending == Ending::CloseMidBody ? 1 : 0))) +
                  "\r\n";
          break;
        case Framing::Chunked:
          if (!head_only) head += "Transfer-Encoding: chunked\r\n";
          break;
        case Framing::UntilClose: head += "Connection: close\r\n"; break;
      }
    }
    head += "\r\n";
    if (!send_all(fd, head)) return false;

    if (!head_only) {
      for (const auto& part : r.body) {
        // The gate comes before the delay, so the delay is counted from the moment the gate opens.
        if (part.gate) {
          // Woken in slices, so a server that stops ends a wait its test never opened.
          while (!part.gate->wait_for(std::chrono::milliseconds(10))) {
            if (stopping.load()) return false;
          }
        }
        if (!pause(part.delay_before)) return false;
        if (part.bytes.empty()) continue;  // an empty chunk would end a chunked body
        // In chunked framing "hello" goes out as "5", CRLF, "hello", CRLF. Size, data and line end
        // are joined into one send.
        bool ok = r.framing == Framing::Chunked && !framed_by_script
                      ? send_all(fd, to_hex(part.bytes.size()) + "\r\n" + part.bytes + "\r\n")
                      : send_all(fd, part.bytes);
        if (!ok) return false;
      }
    }
    // Both early endings leave before the final zero chunk is sent, which leaves a chunked body
    // visibly unfinished.
    switch (r.ending) {
      case Ending::CloseMidBody: return false;
      case Ending::Stall: stall(fd); return false;
      case Ending::Complete: break;
    }
    if (!head_only && r.framing == Framing::Chunked && !framed_by_script && !send_all(fd, "0\r\n\r\n")) return false;
    // With this framing the closing of the connection is what marks the end of the body.
    if (r.framing == Framing::UntilClose) return false;
    auto connection = request.header("connection");
    return !(connection && iequals(trim(*connection), "close"));
  }

  void serve(int fd, std::size_t connection) {
    // Lives as long as the connection, because one read can bring in bytes of the following
    // request.
    std::string buffer;
    for (;;) {
      RecordedRequest request;
      if (!read_request(fd, buffer, request)) break;
      request.connection = connection;
      FakeResponse response;
      {
        // Choosing the response and recording the request form one step, so with several
        // connections the order of records matches the order in which responses are taken. The
        // lock is released before answering, since an answer may wait a long time.
        std::lock_guard lock(mutex);
        if (!queue.empty()) {
          response = std::move(queue.front());
          queue.pop_front();
        } else {
          response = fallback;
        }
        // Recorded before any of the answer is sent, so a test can wait for the request while the
        // response is still held at a gate.
        recorded.push_back(request);
      }
      changed.notify_all();
      if (!answer(fd, request, response)) break;
    }
    {
      std::lock_guard lock(mutex);
      open_fds.erase(fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      ++closed;
    }
    changed.notify_all();
  }

  void accept_loop() {
    for (;;) {
      if (wait_readable(listen_fd, -1) != Ready::Readable) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Without this, small writes could be held back and merged, which would blur the split
      // between scripted parts.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex);
      // A connection accepted while the server is stopping is dropped here, before it is counted
      // or given a worker.
      if (stopping.load()) {
        ::close(fd);
        return;
      }
      // Join the workers that have finished so long runs do not pile them up.
      for (auto it = workers.begin(); it != workers.end();) {
        // Joining under the mutex cannot deadlock: `done` is set after serve() has returned, when
        // the worker no longer needs the lock.
        if (it->done.load()) {
          it->thread.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      std::size_t connection = ++accepted;
      open_fds.insert(fd);
      // The element must exist before the thread starts, as the thread writes `done` through this
      // reference.
      Worker& worker = workers.emplace_back();
      worker.thread = std::thread([this, fd, connection, &worker] {
        serve(fd, connection);
        worker.done.store(true);
      });
    }
  }

  void stop() {
    // The first call does the work and later ones return at once, so the destructor may follow an
    // explicit stop().
    if (stopping.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    ::shutdown(listen_fd, SHUT_RDWR);
    // The accept thread goes first; after this no new worker or descriptor can appear in the lists
    // walked below.
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard lock(mutex);
      // Shutdown wakes a worker blocked in send or recv but leaves the descriptor open. The worker
      // closes it itself.
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // The workers are moved out under the lock and joined without it, since serve() needs the
    // mutex to finish. The listening and wake descriptors are closed last because the threads poll
    // them.
    std::list<Worker> finished;
    {
      std::lock_guard lock(mutex);
      finished.splice(finished.end(), workers);
    }
    for (auto& w : finished) w.thread.join();
    ::close(listen_fd);
    ::close(wake_fd);
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below, so servers in
  // parallel tests do not collide.
  addr.sin_port = 0;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(impl_->listen_fd, 64) < 0) {
    throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // Started last, when descriptors and port are set, since the thread uses them without a lock.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() { impl_->stop(); }

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string FakeHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

void FakeHttpServer::enqueue(FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(response));
}

void FakeHttpServer::set_fallback(FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(response);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can inspect it while workers go on recording.
  return impl_->recorded;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // `count` is the total since the server was made, not the number of new requests. False means
  // the time ran out first.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

std::size_t FakeHttpServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool FakeHttpServer::wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts connections this server has closed on its side, whether the client or the script ended
  // them.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed >= count; });
}

}  // namespace tamsu::testing

/*
 * Opens and drives non-blocking TCP sockets whose waits end on readiness, a waker or a deadline.
 * connect_to gets addresses from look_up, starts attempts one after another, and returns the first
 * that succeeds while the others close with their owners. send_some and receive try the system
 * call first and wait only when it makes no progress. Their waits, the look-up's and the
 * connecting ones all go through poll_until, which expects the waker's descriptor last in its list
 * and lets it win over readiness.
 */
#include "http/plain_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tamsu::core::http::plain {

namespace {

// How long one address has before the next is tried beside it.
constexpr auto kNextAddressAfter = std::chrono::milliseconds(200);

int poll_timeout(Deadline deadline) {
  if (!deadline) return -1;
  // Rounding up keeps a remainder of 0.4 ms from becoming a timeout of 0, which would make the
  // polling loop spin. The cap keeps the value within an int; a longer deadline is reached by
  // polling again.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 1000));
}

// Polls `fds` (the waker's last) until one is ready, the waker fires or the
// deadline passes.
Wait poll_until(std::vector<pollfd>& fds, Deadline deadline) {
  for (;;) {
    // A failing poll may leave these untouched, and the waker's entry is read below before the
    // failure is handled.
    for (auto& fd : fds) fd.revents = 0;
    int n = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    // Checked ahead of readiness so that a cancel is not put off by a socket that is ready at the
    // same moment.
    if (fds.back().revents != 0) return Wait::Woken;
    if (n > 0) return Wait::Ready;
    if (n < 0) return Wait::Ready;  // the caller's next call on the socket says what is wrong
    if (deadline && Clock::now() >= *deadline) return Wait::Expired;
  }
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// A name look-up on a thread of its own; whoever is last of the two lets go.
struct Lookup {
  std::mutex mutex;
  bool done = false;
  int status = 0;
  std::vector<Address> addresses;
  Waker finished;
};

std::optional<HttpError> look_up(const std::string& host, std::uint16_t port, const Waker& waker,
                                 Clock::time_point deadline, std::vector<Address>& out) {
  Address literal;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&literal.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    literal.length = sizeof(sockaddr_in);
    out.push_back(literal);
    return std::nullopt;
  }
  // getaddrinfo cannot be interrupted, so after a cancel or time-out this function returns while
  // the thread runs on. Shared ownership keeps the mutex, results and waker alive until the thread
  // is through with them.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    std::vector<Address> addresses;
    for (addrinfo* a = found; status == 0 && a != nullptr; a = a->ai_next) {
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address address;
      std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
      address.length = a->ai_addrlen;
      addresses.push_back(address);
    }
    if (found != nullptr) ::freeaddrinfo(found);
    std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    // The lock is still held here, so a waiter that wakes at once blocks on the mutex and then
    // finds `done` set and the results in place.
    lookup->finished.wake();
  }).detach();
  // The order matters: the look-up's own waker counts as an ordinary ready descriptor, and only
  // the request's waker, being last, means cancelled.
  std::vector<pollfd> fds{{lookup->finished.fd(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
  Wait wait = poll_until(fds, deadline);
  if (wait == Wait::Woken) return HttpError(HttpErrorKind::Cancelled, "request cancelled");
  std::lock_guard lock(lookup->mutex);
  // `done` decides, not the outcome of the wait, so a look-up that finishes right at the deadline
  // is still used.
  if (!lookup->done) return HttpError(HttpErrorKind::Timeout, "the name " + host + " was not found in time");
  if (lookup->status != 0 || lookup->addresses.empty()) {
    return HttpError(HttpErrorKind::Connect, "could not resolve host " + host);
  }
  out = std::move(lookup->addresses);
  return std::nullopt;
}

struct Attempt {
  Socket socket;
  std::size_t address = 0;
};

}  // namespace

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::runtime_error(std::string("no eventfd: ") + std::strerror(errno));
}

Waker::~Waker() { ::close(fd_); }

void Waker::wake() const {
  std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

Wait wait_for(int fd, short events, const Waker& waker, Deadline deadline) {
  std::vector<pollfd> fds{{fd, events, 0}, {waker.fd(), POLLIN, 0}};
  return poll_until(fds, deadline);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, assigning a socket to itself would close the descriptor and then keep its
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

int Socket::release() {
  int fd = fd_;
  // With -1 left behind the destructor closes nothing; whoever called now owns the descriptor.
  fd_ = -1;
  return fd;
}

bool Socket::is_idle_and_open() const {
  pollfd fd{fd_, POLLIN, 0};
  // A hang-up or socket error is reported even though only POLLIN is asked for, so 0 means none of
  // these is pending. poll skips negative descriptors and also gives 0, so the answer has meaning
  // only for an open socket.
  return ::poll(&fd, 1, 0) == 0;
}

Connected connect_to(const std::string& host, std::uint16_t port, const Waker& waker, Clock::time_point deadline) {
  std::vector<Address> addresses;
  if (auto error = look_up(host, port, waker, deadline, addresses)) return {Socket(), std::move(error)};

  std::vector<Attempt> attempts;
  std::size_t next = 0;
  int last_error = 0;
  auto next_start = Clock::now();
  for (;;) {
    // Start the next address when the last began long enough ago or none is left running.
    while (next < addresses.size() && (attempts.empty() || Clock::now() >= next_start)) {
      const Address& address = addresses[next++];
      Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!socket.is_open()) {
        last_error = errno;
        continue;
      }
      if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 &&
          errno != EINPROGRESS) {
        last_error = errno;
        continue;
      }
      attempts.push_back({std::move(socket), next - 1});
      next_start = Clock::now() + kNextAddressAfter;
    }
    // The loop above goes on while nothing is running, so being empty here means that every
    // address has been tried.
    if (attempts.empty()) {
      std::string why = last_error != 0 ? std::strerror(last_error) : "no address";
      return {Socket(), HttpError(HttpErrorKind::Connect,
                                  "could not connect to " + host + " port " + std::to_string(port) + ": " + why)};
    }
    std::vector<pollfd> fds;
    for (const auto& attempt : attempts) fds.push_back({attempt.socket.fd(), POLLOUT, 0});
    fds.push_back({waker.fd(), POLLIN, 0});
    Deadline until = deadline;
    // While addresses remain, the wait also ends when the next one is due; that expiry is no
    // time-out and just leads round the loop again.
    if (next < addresses.size()) until = std::min(deadline, next_start);
    Wait wait = poll_until(fds, until);
    if (wait == Wait::Woken) return {Socket(), HttpError(HttpErrorKind::Cancelled, "request cancelled")};
    if (wait == Wait::Expired && Clock::now() >= deadline) {
      return {Socket(), HttpError(HttpErrorKind::Timeout,
                                  "no connection to " + host + " port " + std::to_string(port) + " in time")};
    }
    // Going backwards keeps fds[i] and attempts[i] in step, since an erase only shifts entries
    // already visited. If several are ready together, the one started last is taken.
    for (std::size_t i = attempts.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      // A socket becomes writable when its connect fails as well, and SO_ERROR tells the two
      // apart.
      if (::getsockopt(attempts[i].socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) {
        int one = 1;
        ::setsockopt(attempts[i].socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return {std::move(attempts[i].socket), std::nullopt};
      }
      last_error = error;
      attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

Io send_some(const Socket& socket, std::string_view& bytes, const Waker& waker, Deadline deadline) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the process.
    ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // Done means some bytes went out, perhaps not all; the caller's view now starts at the first
      // unsent byte.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      return Io::Done;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
    switch (wait_for(socket.fd(), POLLOUT, waker, deadline)) {
      case Wait::Ready: break;
      case Wait::Woken: return Io::Woken;
      case Wait::Expired: return Io::Expired;
    }
  }
}

Io receive(const Socket& socket, std::string& into, std::size_t limit, const Waker& waker, Deadline deadline) {
  char buffer[32 * 1024];
  for (;;) {
    // One call brings at most 32 KiB, even with a limit of 64 KiB. The limit must be above zero,
    // because receiving zero bytes also returns 0 and would pass for the peer's close.
    ssize_t n = ::recv(socket.fd(), buffer, std::min(limit, sizeof buffer), 0);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return Io::Done;
    }
    if (n == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
    Wait wait = wait_for(socket.fd(), POLLIN, waker, deadline);
    if (wait != Wait::Ready) return wait == Wait::Woken ? Io::Woken : Io::Expired;
  }
}

}  // namespace tamsu::core::http::plain

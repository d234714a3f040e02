#pragma once
// Sockets for the client's own plain-http connections: a connection that
// tries each address of a host (the next one 200 ms after the last began, as
// curl does), and waits that end at a deadline or when the transfer's token
// is cancelled. Name look-ups run on a thread of their own so that wait
// stays cancellable too.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/core/http/error.hpp"

namespace tamsu::core::http::plain {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// An eventfd that one call of wake() leaves readable for good.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class Wait { Ready, Woken, Expired };

// Waits for `events` on `fd`, the waker or the deadline (none: no limit).
Wait wait_for(int fd, short events, const Waker& waker, Deadline deadline);

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release();

  // Whether an idle kept-alive connection may carry a request: nothing to
  // read on it (a close, or bytes the peer should not have sent).
  bool is_idle_and_open() const;

 private:
  int fd_ = -1;
};

struct Connected {
  Socket socket;
  std::optional<HttpError> error;  // kinds Connect, Timeout or Cancelled
};

// A non-blocking TCP connection to `host` (a name, or a dotted IPv4 address)
// on `port`, with TCP_NODELAY set.
Connected connect_to(const std::string& host, std::uint16_t port, const Waker& waker, Clock::time_point deadline);

enum class Io { Done, Closed, Failed, Woken, Expired };

// Writes all of `bytes`; `deadline` is asked again after each write (the
// reader's time-out counts from the last progress).
template <typename DeadlineFn>
Io send_all(const Socket& socket, std::string_view bytes, const Waker& waker, DeadlineFn deadline);

// Appends what one receive brings (at most `limit` bytes) to `into`; Closed
// at the peer's end of stream.
Io receive(const Socket& socket, std::string& into, std::size_t limit, const Waker& waker, Deadline deadline);

// Without the template: one write attempt, and the wait for room.
Io send_some(const Socket& socket, std::string_view& bytes, const Waker& waker, Deadline deadline);

template <typename DeadlineFn>
Io send_all(const Socket& socket, std::string_view bytes, const Waker& waker, DeadlineFn deadline) {
  while (!bytes.empty()) {
    Io io = send_some(socket, bytes, waker, deadline());
    if (io != Io::Done) return io;
  }
  return Io::Done;
}

}  // namespace tamsu::core::http::plain

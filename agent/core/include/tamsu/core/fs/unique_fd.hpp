#pragma once
// The one owner of a file descriptor: closed when dropped. `close` is for the
// places where closing can report a deferred write error that must not be lost.

#include <utility>

namespace tamsu::core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;
  int release() { return std::exchange(fd_, -1); }
  // Closes now; throws IoError when the system reports an error other than
  // EINTR (after which the descriptor is gone either way on Linux).
  void close();

 private:
  int fd_ = -1;
};

}  // namespace tamsu::core

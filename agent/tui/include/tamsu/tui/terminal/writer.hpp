#pragma once
// The one writer of the terminal's output, shared by the frame renderer and
// the clipboard sequence: each write goes out whole under a lock, so nothing
// lands inside a frame.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace tamsu::tui::terminal {

class TerminalWriter {
 public:
  explicit TerminalWriter(int fd) : fd_(fd) {}
  TerminalWriter(const TerminalWriter&) = delete;
  TerminalWriter& operator=(const TerminalWriter&) = delete;

  // Every byte, retried across partial writes and interruptions. Throws
  // core::IoError. Writes nothing once the terminal was handed back after a
  // termination signal.
  void write(std::string_view bytes);

  int fd() const { return fd_; }
  std::uint64_t bytes_written() const { return bytes_written_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> bytes_written_{0};
};

}  // namespace tamsu::tui::terminal

#pragma once
// A program on a pseudo-terminal for the terminal client's benchmarks: its
// output read as it comes, each read stamped with its time.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsu::bench {

// A program on a pseudo-terminal of 120 x 40 whose output is read as it
// comes, each read stamped with its time.
class Terminal {
 public:
  using Clock = std::chrono::steady_clock;

  Terminal(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 40;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) {
      std::perror("forkpty");
      std::exit(1);
    }
    if (pid_ == 0) {
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  pid_t pid() const { return pid_; }
  std::size_t size() const { return output_.size(); }

  void write(const std::string& bytes) {
    const ssize_t ignored = ::write(master_, bytes.data(), bytes.size());
    (void)ignored;
  }

  // Reads for `wait` at most; stops early once `found` holds.
  template <class Found>
  bool read_until(Clock::duration wait, Found found) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (found()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) return false;
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(std::min<long>(left, 50))) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) return found();
      const auto now = Clock::now();
      reads_.push_back({output_.size(), now});
      output_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void drain(Clock::duration wait) {
    read_until(wait, [] { return false; });
  }

  // When `text` first arrived whole, at or after byte `from`.
  std::optional<Clock::time_point> arrival(const std::string& text, std::size_t from = 0) const {
    const auto at = output_.find(text, from);
    if (at == std::string::npos) return std::nullopt;
    const auto end = at + text.size();
    for (const auto& r : reads_) {
      if (r.offset < end && (&r == &reads_.back() || (&r + 1)->offset >= end)) return r.time;
    }
    return std::nullopt;
  }
  bool has(const std::string& text) const { return output_.find(text) != std::string::npos; }
  std::size_t count(const std::string& text, std::size_t from, std::size_t to) const {
    std::size_t n = 0;
    for (auto at = output_.find(text, from); at != std::string::npos && at < to; at = output_.find(text, at + 1)) ++n;
    return n;
  }
  // The first byte read at or after `time`.
  std::size_t offset_at(Clock::time_point time) const {
    for (const auto& r : reads_) {
      if (r.time >= time) return r.offset;
    }
    return output_.size();
  }

 private:
  struct Read {
    std::size_t offset;
    Clock::time_point time;
  };
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  std::vector<Read> reads_;
};

}  // namespace tamsu::bench

#pragma once
// Runs test code in forked child processes, for behaviour across processes
// (file locks, concurrent writers, a writer killed midway).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tamsu/core/fs/fd_io.hpp"

namespace tamsu::testing {

namespace forked_detail {

inline void write_message(int fd, const std::string& text) {
  if (fd < 0) return;
  try {
    core::fs::write_all(fd, text);
  } catch (...) {
    // The parent stopped listening; the exit code still tells.
  }
}

// The child's side: runs `body`, never returns. An exception's text goes to
// stderr and to `message_fd` (when given), and the exit code is 1.
template <class F>
[[noreturn]] void run_child(F& body, int message_fd) {
  int code = 0;
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
    } else {
      code = static_cast<int>(body());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "forked child: %s\n", e.what());
    write_message(message_fd, e.what());
    code = 1;
  } catch (...) {
    write_message(message_fd, "unknown exception");
    code = 1;
  }
  ::_exit(code);
}

}  // namespace forked_detail

// Starts `body` in a forked child and returns its process id (-1 when fork
// fails). The child exits with body's result (0 when it returns nothing), or
// 1 when it throws.
template <class F>
pid_t fork_child(F&& body) {
  pid_t pid = ::fork();
  if (pid == 0) forked_detail::run_child(body, -1);
  return pid;
}

// Waits for `pid` to end: its exit code, 128 + the signal that ended it, or
// -1 when it cannot be waited for.
inline int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Runs body(i) for each i in [0, n) in n children at once and waits for all.
// Returns one line per child that failed ("child 1: <exception text>" or
// "child 1: exit 3"), so an empty list means every child succeeded.
template <class F>
std::vector<std::string> run_in_children(int n, F&& body) {
  struct Started {
    int index;
    pid_t pid;
    int message_fd;
  };
  std::vector<Started> started;
  std::vector<std::string> failures;
  for (int i = 0; i < n; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) {
      failures.push_back("child " + std::to_string(i) + ": pipe failed");
      continue;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto one = [&body, i] { return body(i); };
      forked_detail::run_child(one, fds[1]);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      failures.push_back("child " + std::to_string(i) + ": fork failed");
      continue;
    }
    started.push_back({i, pid, fds[0]});
  }
  for (const Started& child : started) {
    std::string message;
    try {
      message = core::fs::read_all(child.message_fd);
    } catch (...) {
      // Without the text, the exit code still tells.
    }
    ::close(child.message_fd);
    int code = wait_exit(child.pid);
    if (code == 0) continue;
    failures.push_back("child " + std::to_string(child.index) + ": " +
                       (message.empty() ? "exit " + std::to_string(code) : message));
  }
  return failures;
}

}  // namespace tamsu::testing

/*
 * Turns SIGINT and SIGTERM into a byte on a pipe that the application can watch, and bounds how
 * long its orderly exit may take. The first signal also wakes a watch thread that ends the process
 * after the grace period.
 */
#include "tamsu/desktop/shell/exit_signals.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

namespace tamsu::desktop::shell {

namespace {

// Stays -1 until installation, so exit_signal_fd is usable only after it.
int g_pipe[2] = {-1, -1};
sem_t g_signalled_once;
std::atomic<int> g_signal{0};

// Only async-signal-safe calls here.
void on_exit_signal(int signal) {
  // A second signal exits at once; SIGINT is 2, so its status is 130.
  if (g_signal.exchange(signal) != 0) ::_exit(128 + signal);
  // The handler may interrupt code that has yet to read errno.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
  ::sem_post(&g_signalled_once);
  errno = saved;
}

}  // namespace

void install_exit_signals(std::chrono::milliseconds grace) {
  static std::once_flag once;
  std::call_once(once, [grace] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    ::sem_init(&g_signalled_once, 0, 0);
    // The watch needs no signal of its own: it waits on the semaphore the
    // handler posts, whatever the other threads are doing.
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits this mask, so the handler does not run on the watch thread.
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread([grace] {
      // sem_wait may fail with EINTR before the post, so it is retried.
      while (::sem_wait(&g_signalled_once) != 0) {
      }
      std::this_thread::sleep_for(grace);
      ::_exit(128 + g_signal.load());
    }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  });
}

int exit_signal_fd() { return g_pipe[0]; }

}  // namespace tamsu::desktop::shell

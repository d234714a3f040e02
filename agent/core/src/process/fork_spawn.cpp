#include "process/fork_spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/unique_fd.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tamsu::core::process::detail {
namespace {

// Sends errno through `report` and ends the forked child.
[[noreturn]] void fail_child(int report) {
  int error = errno;
  [[maybe_unused]] auto n = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// The forked child, up to exec: only async-signal-safe calls. A failed step
// reports its errno through `report` (closed at exec).
[[noreturn]] void exec_child(const ForkPlan& plan, int report, pid_t parent) {
  auto fail = [report] { fail_child(report); };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  // The parent may have gone before the signal was set.
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) fail();
  // Signals are blocked on the forking thread, so no handler of this process
  // runs here before the dispositions are back to their defaults.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &defaults, nullptr);
  }
  for (const FdStep& step : *plan.steps) {
    if (step.open_path) {
      int fd = ::open(step.open_path, step.open_flags);
      if (fd < 0) fail();
      if (fd != step.target) {
        if (::dup2(fd, step.target) < 0) fail();
        ::close(fd);
      }
    } else if (step.source == step.target) {
      if (::fcntl(step.target, F_SETFD, 0) != 0) fail();
    } else if (::dup2(step.source, step.target) < 0) {
      fail();
    }
  }
#ifdef SYS_close_range
  // Descriptors someone opened without close-on-exec stay with us too.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_child(report);
}

// Forks on the calling thread; the pid, or throws with the child's error.
int fork_here(const ForkPlan& plan) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError::from_errno(errno);
  UniqueFd report_read(fds[0]);
  UniqueFd report_write(fds[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw IoError::from_errno(errno);
  if (pid == 0) exec_child(plan, report_write.get(), parent);
  report_write.reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return pid;  // closed by the exec
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  throw IoError::from_errno(error);
}

// The thread every such fork runs on. Never ends: the children's signal is
// tied to it.
class ForkThread {
 public:
  ForkThread() {
    std::thread([this] { loop(); }).detach();
  }

  int run(const ForkPlan& plan) {
    std::lock_guard one_caller(caller_mutex_);
    std::unique_lock lock(mutex_);
    plan_ = &plan;
    outcome_.reset();
    wake_.notify_all();
    wake_.wait(lock, [this] { return outcome_.has_value(); });
    plan_ = nullptr;
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    return outcome_->pid;
  }

 private:
  struct Outcome {
    int pid = -1;
    std::exception_ptr error;
  };

  void loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return plan_ != nullptr && !outcome_; });
      Outcome outcome;
      try {
        outcome.pid = fork_here(*plan_);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      outcome_ = std::move(outcome);
      wake_.notify_all();
    }
  }

  std::mutex caller_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const ForkPlan* plan_ = nullptr;
  std::optional<Outcome> outcome_;
};

// This process's forking thread. A forked copy of the process has none (its
// threads did not come along), so it makes its own; the parent's object is
// left alone there, whatever state its locks were copied in. The lock below
// is held across every fork, so no copy starts with it taken.
std::mutex g_thread_mutex;
ForkThread* g_thread = nullptr;
pid_t g_thread_pid = 0;

[[maybe_unused]] const int g_fork_handlers =
    ::pthread_atfork([] { g_thread_mutex.lock(); }, [] { g_thread_mutex.unlock(); }, [] { g_thread_mutex.unlock(); });

ForkThread& fork_thread() {
  std::lock_guard lock(g_thread_mutex);
  const pid_t me = ::getpid();
  if (!g_thread || g_thread_pid != me) {
    g_thread = new ForkThread();  // never freed: it lives as long as the process
    g_thread_pid = me;
  }
  return *g_thread;
}

}  // namespace

int fork_ending_with_parent(const ForkPlan& plan) { return fork_thread().run(plan); }

}  // namespace tamsu::core::process::detail

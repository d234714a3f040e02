#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"

extern char** environ;

namespace tamsu::tools::detail {

using core::IoError;

std::optional<std::filesystem::path> find_program(const std::vector<std::string>& names) {
  std::string path = core::env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (const auto& name : names) {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      start = colon == std::string::npos ? path.size() + 1 : colon + 1;
      std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  return std::nullopt;
}

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Owns the started child: kills its whole group and reaps it unless it was
// waited for normally.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill_and_reap();
  }
  pid_t pid() const { return pid_; }

  void kill_and_reap() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) throw IoError::from_errno(errno);
    }
    pid_ = -1;
    // Whatever the leader left running in its group goes with it.
    return status;
  }
  bool try_wait(int& status) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

 private:
  pid_t pid_;
};

void append_capped(std::string& to, const char* data, std::size_t n, std::size_t cap) {
  if (to.size() >= cap) return;
  to.append(data, std::min(n, cap - to.size()));
}

int poll_timeout_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
}

}  // namespace

ChildOutput run_child(const ChildCommand& command, const ChildRunOptions& options) {
  ChildOutput result;
  auto cancelled = [&] { return options.cancel && options.cancel->is_cancelled(); };
  auto timed_out = [&] { return options.deadline && std::chrono::steady_clock::now() >= *options.deadline; };
  if (cancelled()) {
    result.end = ChildOutput::End::Cancelled;
    return result;
  }

  int out_fds[2], err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) throw IoError::from_errno(errno);
  Descriptor out_read(out_fds[0]), out_write(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) throw IoError::from_errno(errno);
  Descriptor err_read(err_fds[0]), err_write(err_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_storage;
  argv_storage.reserve(command.args.size() + 1);
  argv_storage.push_back(command.program.string());
  for (const auto& a : command.args) argv_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_write.reset();
  err_write.reset();
  if (rc != 0) throw IoError::from_errno(rc);
  Child child(pid);

  Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  core::CancelRegistration registration;
  if (options.cancel && wake.get() >= 0) {
    int fd = wake.get();
    registration = options.cancel->on_cancel([fd] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
  }

  auto stop = [&](ChildOutput::End end) {
    child.kill_and_reap();
    result.end = end;
    return result;
  };

  char buffer[1 << 16];
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1;
    if (out_open) out_slot = static_cast<int>(n), fds[n++] = {out_read.get(), POLLIN, 0};
    if (err_open) err_slot = static_cast<int>(n), fds[n++] = {err_read.get(), POLLIN, 0};
    if (wake.get() >= 0) fds[n++] = {wake.get(), POLLIN, 0};
    int ready = ::poll(fds, n, poll_timeout_ms(options.deadline));
    if (ready < 0 && errno != EINTR) throw IoError::from_errno(errno);
    if (cancelled()) return stop(ChildOutput::End::Cancelled);
    if (timed_out()) return stop(ChildOutput::End::TimedOut);
    if (ready <= 0) continue;
    auto drain = [&](int slot, Descriptor& fd, bool& open, std::string& into, std::size_t cap) {
      if (slot < 0 || !(fds[slot].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) return;
        throw IoError::from_errno(errno);
      }
      if (got == 0) {
        open = false;
        return;
      }
      append_capped(into, buffer, static_cast<std::size_t>(got), cap);
    };
    drain(out_slot, out_read, out_open, result.out, options.stdout_cap);
    drain(err_slot, err_read, err_open, result.err, options.stderr_cap);
    if (options.enough && options.enough(result.out)) return stop(ChildOutput::End::StoppedEarly);
  }

  // Both streams are done; wait for the exit without losing cancellation.
  Descriptor exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  int status = 0;
  for (;;) {
    if (child.try_wait(status)) break;
    if (cancelled()) return stop(ChildOutput::End::Cancelled);
    if (timed_out()) return stop(ChildOutput::End::TimedOut);
    if (!options.cancel && !options.deadline) {
      status = child.wait();
      break;
    }
    if (exit_fd.get() >= 0) {
      pollfd fds[2] = {{exit_fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      ::poll(fds, wake.get() >= 0 ? 2 : 1, poll_timeout_ms(options.deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (WIFEXITED(status)) {
    result.end = ChildOutput::End::Exited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.end = ChildOutput::End::Signaled;
    result.exit_code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

}  // namespace tamsu::tools::detail

/*
 * Starts child processes, relays their output and ends them together with their process group.
 * spawn prepares environment, program path and pipes and returns a Child; pump then reads output
 * until the child exits, is cancelled or times out, and drain collects what is left in the pipes.
 * Exit is observed without reaping, so the zombie keeps its pid and group id reserved and the
 * group can still be signalled; only reap_and_forget gives them up. run puts these steps together
 * in the order they need.
 */
#include "tamsu/core/process/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "process/fork_spawn.hpp"
#include "tamsu/core/env.hpp"

namespace tamsu::core::process {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int error_number) { throw IoError::from_errno(error_number); }

// The environment the child gets, as "NAME=value" entries.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  if (command.environment) {
    entries = *command.environment;
  } else {
    entries = env::snapshot();
  }
  // The '=' in the prefix keeps a change to PATH from touching PATHEXT. Every old entry of that
  // name goes before the new one is added, so no duplicate is left to shadow it; a change without
  // a value just removes the variable.
  for (const auto& [name, value] : command.env_changes) {
    std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    if (value) entries.push_back(prefix + *value);
  }
  return entries;
}

std::optional<std::string> find_in(const std::vector<std::string>& entries, std::string_view name) {
  for (const auto& e : entries) {
    // The size test comes first so that e[name.size()] is a valid index. The first matching entry
    // wins.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // The regular-file test matters because directories usually carry the execute bit too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a '/', else the first
// executable match on the child's PATH.
std::string resolve_program(const std::string& program, const std::vector<std::string>& entries) {
  if (program.empty()) throw_errno(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string path = find_in(entries, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  bool denied = false;
  std::size_t start = 0;
  // Uses <= so that an empty last entry counts: "/bin:" yields "/bin" and then "", and an empty
  // entry means the current directory.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    // Remembers that something by that name existed but could not be run. The search goes on, and
    // only if nothing better turns up does the caller get EACCES instead of ENOENT.
    if (::access(candidate.c_str(), F_OK) == 0) denied = true;
    start = end + 1;
  }
  throw_errno(denied ? EACCES : ENOENT);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  // The flag is set as the pipe is created, so a child started by another thread at the same
  // moment cannot inherit the ends and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns the two posix_spawn objects so that they are released when a later setup step throws.
class SpawnSetup {
 public:
  SpawnSetup() {
    if (int rc = ::posix_spawn_file_actions_init(&actions_)) throw_errno(rc);
    // A constructor that throws gets no destructor call, so the actions already set up must be
    // destroyed by hand.
    if (int rc = ::posix_spawnattr_init(&attr_)) {
      ::posix_spawn_file_actions_destroy(&actions_);
      throw_errno(rc);
    }
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The posix_spawn family returns its error number instead of setting errno, so that return value
// is what gets thrown.
void check(int rc) {
  if (rc != 0) throw_errno(rc);
}

std::optional<ExitStatus> status_from(const siginfo_t& info) {
  // waitid with WNOHANG succeeds even when nothing has exited and then leaves si_pid at 0. Callers
  // must zero the struct beforehand for this test to work.
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// A pidfd becomes readable when the process exits, which lets poll() wait for exit and output
// together. Where it is unavailable, -1 makes the callers check every 10 ms instead.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Milliseconds for poll(): until the deadline (rounded up), capped, or -1.
int poll_timeout(std::optional<Clock::time_point> deadline, int cap_ms) {
  if (!deadline) return cap_ms;
  // Rounding up avoids a busy loop: with 0.4 ms left, rounding down would give a timeout of 0 over
  // and over until the deadline. With 25 ms left and a cap of 10 the result is 10; a negative cap
  // means no cap.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left < 0) left = 0;
  if (cap_ms >= 0 && left > cap_ms) left = cap_ms;
  return static_cast<int>(left);
}

// An eventfd that becomes readable when the token fires.
class CancelWake {
 public:
  explicit CancelWake(const std::optional<CancellationToken>& token) {
    if (!token) return;
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_) throw_errno(errno);
    int fd = fd_.get();
    // The callback holds only the bare descriptor number, so the registration has to go before fd_
    // closes; the destructor resets it first. The eventfd is never read here, so once fired it
    // stays readable.
    registration_ = token->on_cancel([fd] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
  }
  ~CancelWake() { registration_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  CancelRegistration registration_;
};

bool cancelled(const std::optional<CancellationToken>& token) { return token && token->is_cancelled(); }

// What one read takes from a pipe: a full pipe's worth (Linux's default
// capacity), whatever the chunk size, so a command that prints much costs
// one system call per pipeful rather than one per chunk.
constexpr std::size_t kPipeRead = 64 << 10;

// Reads once from a readable pipe and hands what it got on in chunks of at
// most the chunk size, as reads of that size one after another would: false
// at end of stream (the fd is closed).
bool read_chunk(UniqueFd& fd, Stream stream, const PumpOptions& options, std::string& buffer) {
  const std::size_t chunk = options.chunk_size == 0 ? 4096 : options.chunk_size;
  // The buffer belongs to the caller and is reused, so after the first read this resize changes
  // nothing while the chunk size stays the same.
  buffer.resize(std::max(chunk, kPipeRead));
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      // Without a callback the data is dropped, but it has still been read, so the child does not
      // block on a full pipe.
      if (!options.on_output) return true;
      const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
      // With a chunk size of 4096, a read of 10000 bytes is handed on as 4096, 4096 and 1808. The
      // views point into the shared buffer and hold only until the next read.
      for (std::size_t at = 0; at < got.size(); at += chunk) options.on_output(stream, got.substr(at, chunk));
      return true;
    }
    if (n == 0) {
      fd.reset();
      return false;
    }
    if (errno == EINTR) continue;
    // Nothing to read right now is not the end of the stream, so the descriptor stays open for the
    // next poll.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    int error = errno;
    fd.reset();
    throw StreamError(stream, IoError::from_errno(error));
  }
}

// The descriptors one poll() waits on: each added one watched for input,
// invalid ones skipped, so callers keep no index bookkeeping of their own.
class PollSet {
 public:
  // The slot of `fd`, or -1 when it is not open.
  int add(int fd) {
    if (fd < 0) return -1;
    fds_[n_] = pollfd{fd, POLLIN, 0};
    return static_cast<int>(n_++);
  }
  int add(const UniqueFd& fd) { return add(fd.get()); }
  // poll() itself: the count of ready descriptors, or -1 with errno set.
  int wait(int timeout_ms) { return ::poll(fds_, n_, timeout_ms); }
  // Readable, at end or failed: a read will not block.
  bool ready(int slot) const { return slot >= 0 && (fds_[slot].revents & (POLLIN | POLLHUP | POLLERR)); }

 private:
  // Four slots are just what pump() needs: two pipes, the pidfd and the cancel eventfd. add() does
  // not check the bound, so watching more means enlarging this array.
  pollfd fds_[4];
  nfds_t n_ = 0;
};

// Reads whichever output pipe `set` found ready, standard output first so a
// caller reading both sees its rest first.
void read_ready(const PollSet& set, int out_slot, int err_slot, UniqueFd& out, UniqueFd& err,
                const PumpOptions& options, std::string& buffer) {
  if (set.ready(out_slot)) read_chunk(out, Stream::Stdout, options, buffer);
  if (set.ready(err_slot)) read_chunk(err, Stream::Stderr, options, buffer);
}

// A count rather than a flag, so overlapping guards work: the terminal stays owned until the last
// one is gone. spawn() reads it to keep inherited input and output off the terminal.
std::atomic<int> g_terminal_owners{0};

}  // namespace

TerminalOwnedGuard::TerminalOwnedGuard() noexcept { g_terminal_owners.fetch_add(1, std::memory_order_acq_rel); }
TerminalOwnedGuard::~TerminalOwnedGuard() { g_terminal_owners.fetch_sub(1, std::memory_order_acq_rel); }
bool terminal_owned() noexcept { return g_terminal_owners.load(std::memory_order_acquire) > 0; }

Child Child::spawn(const Command& command) {
  std::vector<std::string> env_entries = child_environment(command);
  std::string program = resolve_program(command.program, env_entries);

  // Pipes are close-on-exec; dup2 onto 0/1/2 clears the flag on the copy only.
  std::optional<Pipe> in, out, err;
  std::vector<detail::FdStep> steps;
  const bool owned = terminal_owned();
  // Records what must happen to one standard descriptor as a step for the child. Nothing changes
  // in this process except that Pipe mode creates the pipe, whose lifetime the caller's optional
  // holds.
  auto wire = [&](Stdio mode, int target, std::optional<Pipe>& pipe, bool child_reads) {
    switch (mode) {
      case Stdio::Inherit:
        // Standard output is wired before standard error, so this copies
        // this process's standard error even when the child's is a pipe.
        if (owned && target == STDIN_FILENO) {
          steps.push_back({target, -1, "/dev/null", O_RDONLY});
        } else if (owned && target == STDOUT_FILENO) {
          steps.push_back({target, STDERR_FILENO, nullptr, 0});
        }
        break;
      case Stdio::Null: steps.push_back({target, -1, "/dev/null", child_reads ? O_RDONLY : O_WRONLY}); break;
      case Stdio::Pipe:
        pipe = make_pipe();
        steps.push_back({target, child_reads ? pipe->read.get() : pipe->write.get(), nullptr, 0});
        break;
    }
  };
  wire(command.stdin_mode, STDIN_FILENO, in, true);
  wire(command.stdout_mode, STDOUT_FILENO, out, false);
  wire(command.stderr_mode, STDERR_FILENO, err, false);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  // argv[0] is the name as the caller gave it, not the path found on PATH. These pointers borrow
  // from command and env_entries, which must stay unchanged until the child has started.
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // Both branches carry out the same steps. The rest of Child signals -pid, so whichever branch
  // runs must leave the child leading its own process group.
  if (command.end_with_parent) {
    detail::ForkPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.steps = &steps;
    plan.cwd = command.cwd ? command.cwd->c_str() : nullptr;
    pid = detail::fork_ending_with_parent(plan);
  } else {
    SpawnSetup setup;
    for (const auto& step : steps) {
      if (step.open_path) {
        check(::posix_spawn_file_actions_addopen(setup.actions(), step.target, step.open_path, step.open_flags, 0));
      } else {
        check(::posix_spawn_file_actions_adddup2(setup.actions(), step.source, step.target));
      }
    }
    if (command.cwd) {
      // The directory changes before the program is executed, so a relative program path
      // containing a '/' is looked up from command.cwd.
      check(::posix_spawn_file_actions_addchdir_np(setup.actions(), command.cwd->c_str()));
    }
    // Own process group; no blocked signals and default dispositions, so an
    // ignored SIGPIPE here does not leak into pipelines of the child.
    check(::posix_spawnattr_setflags(setup.attr(),
                                     POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    // Group 0 means a new group whose id is the child's own pid, which is what makes kill(-pid_)
    // reach the child and its descendants in that group.
    check(::posix_spawnattr_setpgroup(setup.attr(), 0));
    sigset_t none;
    sigemptyset(&none);
    check(::posix_spawnattr_setsigmask(setup.attr(), &none));
    sigset_t all;
    sigfillset(&all);
    check(::posix_spawnattr_setsigdefault(setup.attr(), &all));
    check(::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data()));
  }

  Child child;
  child.pid_ = pid;
  // The pid cannot have been reused by now, even if the child has already exited, because nothing
  // has reaped it.
  child.pidfd_.reset(open_pidfd(pid));
  // Only this process's ends move into the Child. The child's ends close when the optionals go out
  // of scope at return; if a write end stayed open here, reading the output would never reach end
  // of stream.
  if (in) child.stdin_ = std::move(in->write);
  if (out) child.stdout_ = std::move(out->read);
  if (err) child.stderr_ = std::move(err->read);
  return child;
}

// The source is left with pid_ -1, so its destructor does nothing and the process has a single
// owner.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and reaped first, since overwriting pid_ would leave it
    // running with no owner.
    kill_group_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { kill_group_and_reap(); }

void Child::kill_group_and_reap() noexcept {
  if (pid_ <= 0) return;
  // Closing the input first lets a child that waits for its end finish by itself.
  stdin_.reset();
  if (!status_) {
    try {
      terminate();
    } catch (...) {
      // Waiting failed; the group still gets SIGKILL below.
    }
  }
  // The zombie leader keeps the group id reserved until reaped here.
  ::kill(-pid_, SIGKILL);
  reap_and_forget();
}

// The one place that really reaps. From here on the pid may belong to another process, so pid_ is
// cleared at once; later waits then fail with ECHILD. The pipes close too, while a recorded
// status_ stays readable.
void Child::reap_and_forget() noexcept {
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

bool Child::poll_exit_nonblocking() {
  if (status_) return true;
  siginfo_t info{};
  for (;;) {
    // WNOWAIT leaves the zombie in place, so the group id stays reserved for later signals. A
    // known status returns early above, without another system call.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    throw_errno(errno);
  }
  status_ = status_from(info);
  return status_.has_value();
}

std::optional<ExitStatus> Child::try_wait() {
  if (pid_ <= 0) throw_errno(ECHILD);
  poll_exit_nonblocking();
  return status_;
}

ExitStatus Child::wait() {
  if (pid_ <= 0) throw_errno(ECHILD);
  if (status_) return *status_;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    throw_errno(errno);
  }
  status_ = status_from(info);
  if (!status_) throw_errno(ECHILD);
  return *status_;
}

// Unlike the destructor, this signals nobody: other processes of the group keep running. Unread
// output is lost, since the pipes close here.
ExitStatus Child::wait_and_release() {
  ExitStatus status = wait();
  reap_and_forget();
  return status;
}

// The exit check comes before the timeout, so a zero timeout still reports a child that has
// already ended. An empty result means timeout or cancellation, and the child is left running. The
// pipes are not read here, so a child that fills one can block; pump() serves that case.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout,
                                          const std::optional<CancellationToken>& cancel) {
  if (pid_ <= 0) throw_errno(ECHILD);
  auto deadline = Clock::now() + timeout;
  CancelWake wake(cancel);
  while (!poll_exit_nonblocking()) {
    if (cancelled(cancel) || Clock::now() >= deadline) return std::nullopt;
    PollSet set;
    set.add(pidfd_);
    set.add(wake.fd());
    if (set.wait(poll_timeout(deadline, pidfd_ ? -1 : 10)) < 0 && errno != EINTR) throw_errno(errno);
  }
  return status_;
}

PumpEnd Child::pump(const PumpOptions& options) {
  if (pid_ <= 0) throw_errno(ECHILD);
  CancelWake wake(options.cancel);
  std::string buffer;
  for (;;) {
    // The order decides ties: cancellation wins over exit, and exit over the deadline.
    if (cancelled(options.cancel)) return PumpEnd::Cancelled;
    // Returns as soon as the child has exited, even with output still in the pipes; drain()
    // fetches that rest.
    if (poll_exit_nonblocking()) return PumpEnd::Exited;
    if (options.deadline && Clock::now() >= *options.deadline) return PumpEnd::TimedOut;

    PollSet set;
    // A pipe that reached its end was closed by read_chunk, so add() returns -1 and it is no
    // longer polled. Otherwise its hang-up would wake every poll at once.
    const int out_slot = set.add(stdout_);
    const int err_slot = set.add(stderr_);
    set.add(pidfd_);
    set.add(wake.fd());
    // Without a pidfd the exit is noticed by checking every 10 ms.
    if (set.wait(poll_timeout(options.deadline, pidfd_ ? -1 : 10)) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    read_ready(set, out_slot, err_slot, stdout_, stderr_, options, buffer);
  }
}

// Reads until both pipes end, in two stages: after linger, an earlier deadline or a cancellation
// the group is killed, and kEscapedGrace later the pipes are abandoned. With a linger of 1000 ms
// that is a kill at about 1 s and false at about 2 s. True means both streams were read to their
// end.
bool Child::drain(const PumpOptions& options, std::chrono::milliseconds linger) {
  // A process that left the group (setsid) may keep a pipe open for good;
  // after the group is killed, this much more time is given.
  constexpr std::chrono::milliseconds kEscapedGrace{1000};
  CancelWake wake(options.cancel);
  std::string buffer;
  auto give_up_at = Clock::now() + linger;
  if (options.deadline && *options.deadline < give_up_at) give_up_at = *options.deadline;
  bool group_killed = false;
  while (stdout_ || stderr_) {
    auto now = Clock::now();
    if (!group_killed && (now >= give_up_at || cancelled(options.cancel))) {
      // Without a recorded status the child itself may still be running, so terminate() ends it
      // and records the status. Otherwise only leftover group members need the signal.
      if (!status_) {
        terminate(std::chrono::milliseconds(0));
      } else {
        signal_group(SIGKILL);
      }
      group_killed = true;
      give_up_at = now + kEscapedGrace;
    } else if (group_killed && now >= give_up_at) {
      stdout_.reset();
      stderr_.reset();
      return false;
    }
    PollSet set;
    const int out_slot = set.add(stdout_);
    const int err_slot = set.add(stderr_);
    // After the kill the eventfd is left out: a fired token keeps it readable, and each poll would
    // return at once until the grace ran out.
    if (!group_killed) set.add(wake.fd());
    if (set.wait(poll_timeout(give_up_at, -1)) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    read_ready(set, out_slot, err_slot, stdout_, stderr_, options, buffer);
  }
  return true;
}

void Child::signal_group(int signal) noexcept {
  // The guard matters because a cleared pid_ of -1 would turn into a signal to process 1.
  if (pid_ > 0) ::kill(-pid_, signal);
}

ExitStatus Child::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) throw_errno(ECHILD);
  if (!status_) {
    ::kill(-pid_, SIGTERM);
    // The full grace passes even if the child exits at once, which gives the other members of its
    // group the same time to finish.
    if (grace.count() > 0) std::this_thread::sleep_for(grace);
    // Checked again so that a child that ended on SIGTERM or by itself keeps its own status.
    // Either branch leaves status_ set, and the final SIGKILL goes to whatever remains in the
    // group.
    if (!poll_exit_nonblocking()) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  ::kill(-pid_, SIGKILL);
  return *status_;
}

RunOutput run(const Command& command, const RunOptions& options) {
  Child child = Child::spawn(command);
  RunOutput output;
  PumpOptions pump;
  pump.cancel = options.cancel;
  if (options.timeout) pump.deadline = Clock::now() + *options.timeout;
  pump.on_output = [&](Stream stream, std::string_view data) {
    std::string& target = stream == Stream::Stdout ? output.stdout_bytes : output.stderr_bytes;
    bool& truncated = stream == Stream::Stdout ? output.stdout_truncated : output.stderr_truncated;
    // With a limit of 10 and 8 bytes held, a 5-byte chunk finds room for 2: those are kept and the
    // stream is marked as truncated. Later chunks are still read and dropped, so the child can go
    // on writing. Each stream has its own limit.
    std::size_t room = options.max_output_bytes > target.size() ? options.max_output_bytes - target.size() : 0;
    if (data.size() > room) {
      truncated = true;
      data = data.substr(0, room);
    }
    target.append(data);
  };
  output.end = child.pump(pump);
  if (output.end != PumpEnd::Exited) child.terminate(options.kill_grace);
  // A deadline that has already passed would make drain() kill the group at once and cut its
  // linger short. The cancel token stays in force.
  pump.deadline.reset();
  child.drain(pump, std::chrono::milliseconds(1000));
  // Set on both paths: pump() records it before reporting Exited, and terminate() records it
  // otherwise.
  output.status = *child.status();
  return output;
}

}  // namespace tamsu::core::process

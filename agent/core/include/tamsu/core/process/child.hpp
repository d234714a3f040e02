#pragma once
// The one way the agent starts another program.
//
// `Child::spawn` starts the program with posix_spawn (or, for a child that
// must end with this process, fork and exec) as the leader of a new
// process group, with each standard stream from the null device, inherited,
// or connected to a pipe. The owning `Child` waits for it, reads its output
// with time-outs and cancellation (`pump`, `drain`), and ends the whole group
// (`terminate`). Dropping a `Child` ends whatever is left of its group and
// reaps the leader, so no process outlives the object that started it.
//
// The leader is reaped only when the group has been ended: until then it
// stays a zombie, which keeps its id (and so the group id) from being reused,
// so signalling the group never reaches an unrelated process.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/unique_fd.hpp"

namespace tamsu::core::process {

using core::UniqueFd;

enum class Stdio { Null, Pipe, Inherit };

// Held while a full-screen UI owns the terminal (guards nest; any thread may
// spawn meanwhile). Under it an inherited standard input becomes the null
// device and an inherited standard output goes where this process's standard
// error goes (the UI's debug log), so no child reads keystrokes or draws on
// the screen; an inherited standard error is left as it is.
class TerminalOwnedGuard {
 public:
  TerminalOwnedGuard() noexcept;
  ~TerminalOwnedGuard();
  TerminalOwnedGuard(const TerminalOwnedGuard&) = delete;
  TerminalOwnedGuard& operator=(const TerminalOwnedGuard&) = delete;
};

// Whether a TerminalOwnedGuard is held anywhere in the process.
bool terminal_owned() noexcept;

struct Command {
  // A name without '/' is looked up on PATH; a path is used as it stands.
  std::string program;
  // The arguments after the program name (argv[1] onwards).
  std::vector<std::string> args;
  // Directory the program starts in; absent: this process's.
  std::optional<std::filesystem::path> cwd;
  // Replaces the inherited environment ("NAME=value" entries) when set.
  std::optional<std::vector<std::string>> environment;
  // Applied on top, in order: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // The kernel kills the program (SIGKILL) when this process ends, however it
  // ends, a SIGKILL included: for helpers that must not outlive the agent
  // even when they never read their input's end. Its own children are not
  // covered. Such programs are forked by one thread that lives as long as
  // the process, since the signal follows the thread that forked.
  bool end_with_parent = false;
};

struct ExitStatus {
  std::optional<int> code;    // set for a normal exit
  std::optional<int> signal;  // set when a signal ended the process

  bool success() const { return code.has_value() && *code == 0; }
  // The exit code, or -1 when a signal ended the process.
  int code_or_minus_one() const { return code ? *code : -1; }
};

enum class Stream { Stdout, Stderr };

// A read of one of the child's output pipes failed.
class StreamError : public std::runtime_error {
 public:
  StreamError(Stream stream, IoError error)
      : std::runtime_error(error.message()), stream_(stream), error_(std::move(error)) {}
  Stream stream() const { return stream_; }
  const IoError& error() const { return error_; }

 private:
  Stream stream_;
  IoError error_;
};

struct PumpOptions {
  // Each piece of output as it is read, at most `chunk_size` bytes.
  std::function<void(Stream, std::string_view)> on_output;
  std::size_t chunk_size = 4096;
  // Stop waiting at this point (pump reports TimedOut).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Stop waiting when this token fires (pump reports Cancelled).
  std::optional<CancellationToken> cancel;
};

enum class PumpEnd { Exited, Cancelled, TimedOut };

class Child {
 public:
  // Starts the command. Throws IoError with the system's error (a missing
  // program gives NotFound, a missing directory likewise).
  static Child spawn(const Command& command);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends the group (see terminate) when the leader still runs, kills what
  // is left of the group otherwise, and reaps the leader.
  ~Child();

  bool valid() const { return pid_ > 0; }
  // The leader's process id, which is also the group id.
  int pid() const { return pid_; }

  // The parent's ends of the pipes; invalid for streams that are not piped.
  // Callers may read or write them directly, or move them out.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // The exit status once the leader has been seen to exit.
  const std::optional<ExitStatus>& status() const { return status_; }
  // Checks without blocking; throws IoError when waiting fails.
  std::optional<ExitStatus> try_wait();
  // Blocks until the leader exits; throws IoError when waiting fails.
  ExitStatus wait();
  // Waits at most `timeout` (and not past a cancellation); nullopt when the
  // leader still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout,
                                     const std::optional<CancellationToken>& cancel = std::nullopt);

  // Reads the piped output streams while waiting for the leader to exit, the
  // deadline to pass or the token to fire, whichever comes first. Nothing is
  // ended here; after Cancelled or TimedOut the caller decides (terminate).
  // Throws StreamError for a failed read, IoError for a failed wait.
  PumpEnd pump(const PumpOptions& options);

  // Reads what is left of the piped output until every stream ends. Output
  // pipes can outlive the leader when it left processes behind; when they
  // are still open `linger` after the call (or the token fires or the
  // deadline passes), the group is killed and reading goes on briefly. Returns
  // false when a stream was given up because a process outside the group
  // still holds it open. Throws StreamError for a failed read.
  bool drain(const PumpOptions& options, std::chrono::milliseconds linger);

  // Blocks until the leader exits, reaps it and lets go of the group: the
  // processes the leader left behind keep running (a browser started by an
  // opener, a clipboard owner). The Child is empty afterwards. Throws IoError
  // when waiting fails.
  ExitStatus wait_and_release();

  // Sends a signal to every process of the group; errors are ignored.
  void signal_group(int signal) noexcept;

  // SIGTERM to the group, `grace` of time to react, SIGKILL to the leader
  // and the wait for its exit, then SIGKILL to the whole group. Returns the
  // leader's status; throws IoError when waiting fails.
  ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(150));

 private:
  bool poll_exit_nonblocking();
  void kill_group_and_reap() noexcept;
  // Reaps the exited leader and empties the object.
  void reap_and_forget() noexcept;

  int pid_ = -1;
  UniqueFd pidfd_;  // readable once the leader exits; invalid where the kernel has none
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

// Starts `command`, reads its output while it runs and waits for it.
struct RunOptions {
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<CancellationToken> cancel;
  // Bytes kept per stream; the rest is read and dropped.
  std::size_t max_output_bytes = static_cast<std::size_t>(-1);
  // Grace between SIGTERM and SIGKILL when the run is ended early.
  std::chrono::milliseconds kill_grace{150};
};

struct RunOutput {
  PumpEnd end = PumpEnd::Exited;
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Throws IoError when the program cannot be started or waited for,
// StreamError when its output cannot be read. A time-out or cancellation ends
// the group and is reported in `end`, with what was read so far.
RunOutput run(const Command& command, const RunOptions& options = {});

}  // namespace tamsu::core::process

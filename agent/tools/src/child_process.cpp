/*
 * Locates programs on PATH and runs a child process while collecting its output within limits. A
 * run can end by exit, signal, cancellation, deadline or a caller's test that enough output has
 * arrived. The result records which one it was and keeps the output gathered up to then.
 */
#include "child_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/process/child.hpp"

namespace tamsu::tools::detail {

// Earlier names win over earlier folders. A match must be a regular file, or a link to one, that
// this process may execute, so directories and plain data files are passed over.
std::optional<std::filesystem::path> find_program(const std::vector<std::string>& names) {
  std::string path = core::env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (const auto& name : names) {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // Without a further colon, start moves past the end and the loop stops; an empty entry after
      // a trailing colon is still visited and means the current directory.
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

// Keeps the first cap bytes and drops the rest: with a cap of 10 and 8 bytes held, a chunk of 5
// adds only 2.
void append_capped(std::string& to, std::string_view data, std::size_t cap) {
  if (to.size() >= cap) return;
  to.append(data.substr(0, cap - to.size()));
}

}  // namespace

ChildOutput run_child(const ChildCommand& command, const ChildRunOptions& options) {
  namespace process = core::process;
  ChildOutput result;
  // Checked before the spawn, so a call that is already cancelled starts no process.
  if (options.cancel && options.cancel->is_cancelled()) {
    result.end = ChildOutput::End::Cancelled;
    return result;
  }
  process::Command cmd;
  cmd.program = command.program.string();
  cmd.args = command.args;
  cmd.cwd = command.cwd;
  cmd.stdin_mode = process::Stdio::Inherit;
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Pipe;
  process::Child child = process::Child::spawn(cmd);

  // Fires for the caller's cancellation and for an early stop of our own.
  core::CancellationToken stop = options.cancel ? options.cancel->child() : core::CancellationToken();
  bool enough = false;
  process::PumpOptions pump;
  pump.chunk_size = 1 << 16;
  pump.cancel = stop;
  pump.deadline = options.deadline;
  pump.on_output = [&](process::Stream stream, std::string_view data) {
    if (stream == process::Stream::Stderr) {
      append_capped(result.err, data, options.stderr_cap);
      return;
    }
    append_capped(result.out, data, options.stdout_cap);
    // The test sees the whole capped stdout so far, not just the new chunk, and is not called
    // again once it has returned true.
    if (options.enough && !enough && options.enough(result.out)) {
      enough = true;
      // Cancels the child token only, so stopping early does not cancel the caller's other work.
      stop.cancel();
    }
  };
  auto ended_early = [&] {
    // The caller's cancellation is tested first and wins if both happened. When neither did, the
    // deadline is the remaining reason.
    if (options.cancel && options.cancel->is_cancelled()) return ChildOutput::End::Cancelled;
    return enough ? ChildOutput::End::StoppedEarly : ChildOutput::End::TimedOut;
  };
  try {
    if (child.pump(pump) != process::PumpEnd::Exited) {
      // The zero grace period means that the process is not given time to finish by itself.
      child.terminate(std::chrono::milliseconds(0));
      result.end = ended_early();
      return result;
    }
    // The leader is gone; read what is still in the pipes.
    child.drain(pump, std::chrono::milliseconds(1000));
  } catch (const process::StreamError& e) {
    throw e.error();
  }
  // The drain can also deliver the output that satisfies the test, or the caller may cancel during
  // it, so a process that has exited can still be reported as stopped early or cancelled.
  if (stop.is_cancelled()) {
    result.end = ended_early();
    return result;
  }
  const process::ExitStatus& status = *child.status();
  if (status.code) {
    result.end = ChildOutput::End::Exited;
    result.exit_code = *status.code;
  } else {
    // Here exit_code holds the signal number, so a caller must look at end before reading it as an
    // exit status.
    result.end = ChildOutput::End::Signaled;
    result.exit_code = status.signal.value_or(0);
  }
  return result;
}

}  // namespace tamsu::tools::detail

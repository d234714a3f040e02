/*
 * Starts command-line programs in three ways: run to the end with failures thrown as AuthError,
 * run briefly as a lookup where a failure simply means no answer, or started and left running. The
 * first two block the calling thread until the program ends or its time is up; the third hands the
 * wait to a thread of its own. The functions share no state, and open_command only builds a
 * command for its caller to start.
 */
#include "cli_run.hpp"

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "tamsu/core/error.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::auth::detail {

core::process::RunOutput run_cli(core::process::Command command, const std::string& label,
                                 std::optional<std::chrono::milliseconds> limit, std::size_t max_output_bytes) {
  // The command is a copy, so the caller's own is untouched. These entries are appended after any
  // changes the caller made.
  command.env_changes.emplace_back("NO_COLOR", "1");
  command.env_changes.emplace_back("FORCE_COLOR", "0");
  command.env_changes.emplace_back("TERM", "dumb");
  command.env_changes.emplace_back("CI", "1");
  command.stdin_mode = core::process::Stdio::Null;
  core::process::RunOptions options;
  options.timeout = limit;
  options.max_output_bytes = max_output_bytes;
  core::process::RunOutput output;
  try {
    output = core::process::run(command, options);
  } catch (const core::IoError& e) {
    throw AuthError(fmt::format("Unable to run `{}`: {}", label, e.message()));
  } catch (const std::exception& e) {
    throw AuthError(fmt::format("Unable to run `{}`: {}", label, e.what()));
  }
  if (output.end == core::process::PumpEnd::TimedOut) {
    // A run can time out only if `limit` was set, so the dereference holds. The format drops
    // needless zeros: 1500 ms reads "1.5 s" and 2000 ms reads "2 s".
    throw AuthError(
        fmt::format("`{}` did not finish within {:g} s", label, std::chrono::duration<double>(*limit).count()));
  }
  return output;
}

namespace {

std::string first_line(std::string_view bytes) {
  std::string decoded = tools::utf8_lossy(bytes);
  // Trimming before the cut skips leading blank lines, which would otherwise give an empty result;
  // the second trim cleans the end of the line itself. "\n 1.2 \nmore" becomes "1.2".
  std::string_view t = core::text::trim(decoded);
  t = t.substr(0, t.find('\n'));
  return std::string(core::text::trim(t));
}

}  // namespace

std::optional<std::string> lookup_output(const std::string& program, std::vector<std::string> args,
                                         bool stderr_fallback) {
  core::process::Command command;
  command.program = program;
  command.args = std::move(args);
  core::process::RunOptions options;
  options.timeout = std::chrono::seconds(5);
  options.max_output_bytes = 64 * 1024;
  try {
    auto out = core::process::run(command, options);
    if (out.end != core::process::PumpEnd::Exited || !out.status.success()) return std::nullopt;
    std::string_view bytes = out.stdout_bytes;
    // `bytes` is only a view into `out`, so `out` must live until first_line has made its copy.
    if (stderr_fallback && core::text::is_blank(tools::utf8_lossy(bytes))) bytes = out.stderr_bytes;
    std::string line = first_line(bytes);
    if (line.empty()) return std::nullopt;
    return line;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int spawn_detached(core::process::Command command, const std::string& label) {
  command.stdout_mode = core::process::Stdio::Null;
  command.stderr_mode = core::process::Stdio::Null;
  core::process::Child child;
  try {
    child = core::process::Child::spawn(command);
  } catch (const core::IoError& e) {
    throw AuthError(fmt::format("Unable to start `{}`: {}", label, e.message()));
  }
  // The id must be read before `child` is moved into the thread below.
  const int pid = child.pid();
  std::thread([child = std::move(child)]() mutable {
    // An exception leaving the thread function would end the whole program, and by then no caller
    // is waiting for it.
    try {
      child.wait_and_release();
    } catch (...) {
    }
  }).detach();
  return pid;
}

core::process::Command open_command(const std::string& opener, const std::string& target) {
  if (target.starts_with("-")) throw AuthError(fmt::format("Refusing to open {}", target));
  core::process::Command command;
  command.program = opener;
  // The target is a single argument, so spaces in it do not split it.
  command.args = {target};
  return command;
}

}  // namespace tamsu::desktop::auth::detail

/*
 * Runs a child process with a time limit and optional cancellation, and decodes its raw output
 * into text. Failures come back as nullopt, not as exceptions derived from std::exception.
 */
#include "tamsu/tui/external_program.hpp"

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tui {

// A nonzero exit code still returns the output, so callers check status themselves. When the
// result is nullopt, started tells a run that threw (false) from one that ended other than by
// exiting (true).
std::optional<core::process::RunOutput> run_program(const std::string& program, std::vector<std::string> args,
                                                    std::chrono::milliseconds limit,
                                                    const std::optional<std::filesystem::path>& cwd, bool* started,
                                                    std::optional<core::CancellationToken> cancel) {
  core::process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.cwd = cwd;
  command.stdin_mode = core::process::Stdio::Null;
  core::process::RunOptions options;
  options.timeout = limit;
  options.cancel = std::move(cancel);
  if (started) *started = false;
  try {
    auto out = core::process::run(command, options);
    if (started) *started = true;
    if (out.end != core::process::PumpEnd::Exited) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // next_char moves i forward; the loop has no step of its own.
  for (std::size_t i = 0; i < bytes.size();) core::text::append_utf8(out, core::text::next_char(bytes, i));
  return out;
}

}  // namespace tamsu::tui

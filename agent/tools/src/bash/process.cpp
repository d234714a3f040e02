/*
 * Builds the child processes that run a bash command, either directly or through the rtk wrapper,
 * and decides which route applies. The environment switch is read first, then the raw flag, then a
 * trial run of rtk in the working directory. The resulting choice carries a record of why rtk was
 * or wasn't used. Commands built here share one stdio setup.
 */
#include "tamsu/tools/bash/process.hpp"

#include <chrono>

#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::tools::bash::process {
namespace {

using core::text::trim_ascii;

// Trims and ignores case, so " Yes " counts as on; any other text, including an empty value,
// counts as off.
bool switched_on(std::string_view value) {
  const std::string v = core::text::ascii_lower(trim_ascii(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

core::process::Command in_dir(std::string program, std::vector<std::string> args, const std::filesystem::path& dir) {
  core::process::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.cwd = dir;
  return configure_process_stdio(std::move(c));
}

}  // namespace

bool rtk_enabled_from_env() {
  std::optional<std::string> value = core::env::get("TAMSU_BASH_RTK");
  // The second variable is read only when the first is unset or not valid UTF-8. A first value of
  // "0" therefore wins over a second value of "1".
  if (!value || !core::text::is_valid_utf8(*value)) value = core::env::get("TAMSU_RTK_ENABLED");
  return value && switched_on(*value);
}

core::process::Command direct_bash_command(std::string_view command, const std::filesystem::path& workdir) {
  return in_dir("bash", {"-c", std::string(command)}, workdir);
}

// Unlike the direct form, -l makes bash a login shell, so profile files can change PATH and other
// settings.
core::process::Command rtk_bash_command(std::string_view command, const std::filesystem::path& workdir) {
  return in_dir("rtk", {"bash", "-lc", std::string(command)}, workdir);
}

core::process::Command configure_process_stdio(core::process::Command command) {
  // With a null stdin, a command that reads input gets end of file instead of waiting.
  command.stdin_mode = core::process::Stdio::Null;
  command.stdout_mode = core::process::Stdio::Pipe;
  command.stderr_mode = core::process::Stdio::Pipe;
  return command;
}

core::process::Child spawn_process(const core::process::Command& command) {
  return core::process::Child::spawn(command);
}

core::process::ExitStatus kill_running_process(core::process::Child& child) {
  return child.terminate(std::chrono::milliseconds(150));
}

OptimizerChoice choose_output_optimizer(bool raw, const std::filesystem::path& workdir) {
  if (!rtk_enabled_from_env()) return OptimizerChoice{};
  // Tested after the switch, so this reason is recorded only when rtk is enabled.
  if (raw) return OptimizerChoice{safety::BashOutputOptimization::rtk_fallback("raw output requested"), false};
  core::process::RunOutput out;
  try {
    out = core::process::run(in_dir("rtk", {"--version"}, workdir));
  } catch (const core::IoError& e) {
    return OptimizerChoice{safety::BashOutputOptimization::rtk_fallback("rtk not available: " + e.message()), false};
  } catch (const core::process::StreamError& e) {
    return OptimizerChoice{safety::BashOutputOptimization::rtk_fallback("rtk not available: " + e.error().message()),
                           false};
  }
  if (out.status.success()) {
    std::string version(trim_ascii(utf8_lossy(out.stdout_bytes)));
    if (version.empty()) version = "rtk version unknown";
    OptimizerChoice choice;
    choice.record.enabled = true;
    choice.record.applied = true;
    choice.record.provider = "rtk";
    choice.record.version = std::move(version);
    choice.use_rtk = true;
    return choice;
  }
  std::string detail(trim_ascii(utf8_lossy(out.stderr_bytes)));
  if (detail.empty()) {
    // A silent failure with code 2 yields "rtk --version failed: exit code Some(2)".
    detail = out.status.code ? "exit code Some(" + std::to_string(*out.status.code) + ")" : "exit code None";
  }
  return OptimizerChoice{safety::BashOutputOptimization::rtk_fallback("rtk --version failed: " + detail), false};
}

}  // namespace tamsu::tools::bash::process

#include "cli_run.hpp"

#include <fmt/format.h>

#include <exception>

#include "tamsu/core/error.hpp"
#include "tamsu/desktop/auth/error.hpp"

namespace tamsu::desktop::auth::detail {

core::process::RunOutput run_cli(core::process::Command command, const std::string& label,
                                 std::optional<std::chrono::milliseconds> limit, std::size_t max_output_bytes) {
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
    throw AuthError(
        fmt::format("`{}` did not finish within {:g} s", label, std::chrono::duration<double>(*limit).count()));
  }
  return output;
}

}  // namespace tamsu::desktop::auth::detail

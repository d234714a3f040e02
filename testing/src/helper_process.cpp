/*
 * Runs one test of this same executable as a separate process and turns the way it ended into a
 * single number.
 */
#include "tamsu/testing/helper_process.hpp"

#include <filesystem>

#include "tamsu/core/env.hpp"

namespace tamsu::testing {

core::process::Child start_helper(std::string_view test, const std::vector<std::pair<std::string, std::string>>& env) {
  core::process::Command command;
  command.program = std::filesystem::read_symlink("/proc/self/exe").string();
  // A test with gtest's DISABLED_ prefix stays out of normal runs, and the second flag lets it run
  // here.
  command.args = {"--gtest_filter=" + std::string(test), "--gtest_also_run_disabled_tests"};
  command.environment = core::env::snapshot();
  for (const auto& [name, value] : env) command.env_changes.emplace_back(name, value);
  command.stdout_mode = core::process::Stdio::Inherit;
  command.stderr_mode = core::process::Stdio::Inherit;
  return core::process::Child::spawn(command);
}

int wait_helper(core::process::Child& helper) {
  const core::process::ExitStatus status = helper.wait();
  if (status.code) return *status.code;
  // Death by a signal is reported the way shells do it: signal 9 gives 137.
  return 128 + status.signal.value_or(0);
}

int run_helper(std::string_view test, const std::vector<std::pair<std::string, std::string>>& env) {
  core::process::Child helper = start_helper(test, env);
  return wait_helper(helper);
}

}  // namespace tamsu::testing

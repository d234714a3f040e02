#pragma once
// Starting and ending the shell tool's processes, and the optional output
// optimiser `rtk`.

#include <filesystem>
#include <string_view>

#include "tamsu/core/process/child.hpp"
#include "tamsu/tools/bash/safety.hpp"

namespace tamsu::tools::bash::process {

// TAMSU_BASH_RTK when set (and valid UTF-8), else TAMSU_RTK_ENABLED: on for
// "1", "on", "yes" or "true" (trimmed, any letter case).
bool rtk_enabled_from_env();

// `bash -c COMMAND` in `workdir`.
core::process::Command direct_bash_command(std::string_view command, const std::filesystem::path& workdir);
// `rtk bash -lc COMMAND` in `workdir`.
core::process::Command rtk_bash_command(std::string_view command, const std::filesystem::path& workdir);

// Standard input from the null device, both output streams through pipes.
core::process::Command configure_process_stdio(core::process::Command command);

// Starts the process as the leader of its own process group. Throws core::IoError.
core::process::Child spawn_process(const core::process::Command& command);

// SIGTERM to the group, 150 ms, SIGKILL to the leader and its reaping, SIGKILL
// to the group. Throws core::IoError when waiting fails.
core::process::ExitStatus kill_running_process(core::process::Child& child);

struct OptimizerChoice {
  safety::BashOutputOptimization record;
  bool use_rtk = false;
};

// Yolo mode's choice between plain bash and rtk: runs `rtk --version` when
// the optimiser is switched on and raw output was not asked for.
OptimizerChoice choose_output_optimizer(bool raw, const std::filesystem::path& workdir);

}  // namespace tamsu::tools::bash::process

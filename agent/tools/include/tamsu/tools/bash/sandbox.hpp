#pragma once
// The safety sandbox of shell commands: bwrap on Linux, with the workspace
// writable and the rest of the file system read-only. Also recognises the
// sandbox's own failures in a command's error output.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/process/child.hpp"

namespace tamsu::tools::sandbox {

enum class SandboxFailureKind { BackendUnavailable, LaunchFailed, Blocked };
// "backendUnavailable", "launchFailed", "blocked".
std::string_view failure_kind_name(SandboxFailureKind kind);

enum class SandboxBackend { Bwrap };
// "bwrap".
std::string_view backend_name(SandboxBackend backend);

struct SandboxEscalationRequest {
  std::string action = "rerunWithBroaderPermissions";
  std::string target_execution_mode = "yolo";
  std::string message;
};

struct SandboxFailureDetails {
  SandboxFailureKind kind = SandboxFailureKind::LaunchFailed;
  SandboxBackend backend = SandboxBackend::Bwrap;
  std::string message;
  SandboxEscalationRequest escalation;

  // {"backend", "escalation": {"action", "message", "targetExecutionMode"}, "kind", "message"}.
  nlohmann::json to_value() const;
};

inline constexpr std::string_view kEscalationInstallBackend =
    "Re-run this command with broader permissions/yolo mode, or install the Linux sandbox backend before retrying "
    "in safety mode.";
inline constexpr std::string_view kEscalationCapabilities =
    "Re-run this command with broader permissions/yolo mode if it requires capabilities the safety sandbox cannot "
    "currently provide.";
inline constexpr std::string_view kEscalationOutsideWorkspace =
    "Re-run this command with broader permissions/yolo mode if it needs to write outside the workspace sandbox or "
    "access restricted system resources.";

// The bwrap invocation running `command` with bash in `working_directory`;
// `workspace` (the session's working directory) is the one writable tree
// besides a private /tmp, its repositories' ".git" excepted. Standard
// streams are left to the caller. On systems
// without a backend, the backendUnavailable failure.
std::variant<core::process::Command, SandboxFailureDetails> prepare_bash_command(
    std::string_view command, const std::filesystem::path& working_directory, const std::filesystem::path& workspace);

// The ".git" folders and files under `workspace`, which the sandbox keeps
// read-only. Breadth first, not following links, within fixed bounds of
// depth and of entries read, so a huge tree costs a bounded walk.
std::vector<std::filesystem::path> find_git_paths(const std::filesystem::path& workspace);

// For a command that runs without the user's approval: git settings, passed
// through git's environment (GIT_CONFIG_COUNT and its pairs, which outrank
// every configuration file), that keep a repository's configuration from
// running a program unasked: core.fsmonitor off, and no bare repository
// found by walking up (one can be made of plain files in the workspace, its
// own configuration included).
void add_read_only_git_settings(core::process::Command& command);

// A sandbox failure recognised in a failed sandboxed command's error output.
std::optional<SandboxFailureDetails> classify_sandbox_failure(std::string_view error_output);

// The launcher itself could not be started.
SandboxFailureDetails backend_launch_failed_error(std::string message);

}  // namespace tamsu::tools::sandbox

#include "tamsu/tools/bash/sandbox.hpp"

#include <nlohmann/json.hpp>

namespace tamsu::tools::sandbox {
namespace {

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

SandboxFailureDetails failure(SandboxFailureKind kind, std::string message, std::string_view escalation) {
  SandboxFailureDetails details;
  details.kind = kind;
  details.message = std::move(message);
  details.escalation.message = std::string(escalation);
  return details;
}

}  // namespace

std::string_view failure_kind_name(SandboxFailureKind kind) {
  switch (kind) {
    case SandboxFailureKind::BackendUnavailable: return "backendUnavailable";
    case SandboxFailureKind::LaunchFailed: return "launchFailed";
    case SandboxFailureKind::Blocked: return "blocked";
  }
  return "launchFailed";
}

std::string_view backend_name(SandboxBackend) { return "bwrap"; }

nlohmann::json SandboxFailureDetails::to_value() const {
  return nlohmann::json{
      {"kind", failure_kind_name(kind)},
      {"backend", backend_name(backend)},
      {"message", message},
      {"escalation",
       {{"action", escalation.action},
        {"targetExecutionMode", escalation.target_execution_mode},
        {"message", escalation.message}}},
  };
}

std::variant<core::process::Command, SandboxFailureDetails> prepare_bash_command(
    std::string_view command, const std::filesystem::path& working_directory, const std::filesystem::path& workspace) {
#ifdef __linux__
  core::process::Command c;
  c.program = "bwrap";
  // A new session detaches the command from the user's terminal; the pid
  // namespace ends every process inside when bwrap itself is killed. Run by
  // root, bwrap would keep every capability, enough to remount the read-only
  // tree writable or set the clock, so all are dropped.
  c.args = {"--die-with-parent", "--new-session", "--cap-drop", "ALL", "--unshare-pid", "--unshare-ipc",
            "--unshare-uts", "--unshare-cgroup-try", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
            "--tmpfs", "/tmp",
            "--bind", workspace.string(), workspace.string(), "--chdir", working_directory.string(), "--",
            "bash", "-c", std::string(command)};
  return c;
#else
  (void)command;
  (void)working_directory;
  (void)workspace;
  return failure(SandboxFailureKind::BackendUnavailable,
                 "Safety mode bash execution is only implemented for Linux right now.", kEscalationInstallBackend);
#endif
}

std::optional<SandboxFailureDetails> classify_sandbox_failure(std::string_view error_output) {
  std::string_view trimmed = trim(error_output);
  if (trimmed.empty()) return std::nullopt;
  std::string lower = ascii_lower(trimmed);
  bool permission = contains(lower, "permission denied");
  bool not_permitted = contains(lower, "operation not permitted");
  if (contains(lower, "bwrap:") && (contains(lower, "creating new namespace failed") ||
                                    contains(lower, "no permissions to create new namespace") || not_permitted ||
                                    permission)) {
    return failure(SandboxFailureKind::LaunchFailed,
                   "Linux sandbox backend failed to start: " + std::string(trimmed), kEscalationCapabilities);
  }
  if (permission || not_permitted || contains(lower, "read-only file system")) {
    return failure(SandboxFailureKind::Blocked,
                   "Command was blocked by the Linux safety sandbox: " + std::string(trimmed),
                   kEscalationOutsideWorkspace);
  }
  return std::nullopt;
}

SandboxFailureDetails backend_launch_failed_error(std::string message) {
  return failure(SandboxFailureKind::LaunchFailed, std::move(message), kEscalationCapabilities);
}

}  // namespace tamsu::tools::sandbox

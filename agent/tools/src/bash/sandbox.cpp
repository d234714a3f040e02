/*
 * Builds the bwrap command line that runs bash with a read-only view of the system and a writable
 * workspace, and explains failures of such runs. Preparation first searches the workspace for git
 * folders, then lays read-only binds over them. After a run, the error output can be classified by
 * its text into a launch failure or a blocked action. Both paths produce the same failure record,
 * which carries advice for the user and can be turned into JSON.
 */
#include "tamsu/tools/bash/sandbox.hpp"

#include <deque>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tools::sandbox {
namespace {

using core::text::ascii_lower;
using core::text::trim_ascii;

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Sets only the kind and the two messages; the backend and the other escalation fields keep the
// defaults of their type.
SandboxFailureDetails failure(SandboxFailureKind kind, std::string message, std::string_view escalation) {
  SandboxFailureDetails details;
  details.kind = kind;
  details.message = std::move(message);
  details.escalation.message = std::string(escalation);
  return details;
}

// Bounds of the search for repositories: a workspace may hold a large tree.
constexpr int kGitSearchDepth = 6;
// Counts directory entries over the whole walk, not per folder.
constexpr std::size_t kGitSearchEntries = 20000;
constexpr std::size_t kGitSearchFound = 64;

}  // namespace

// Walks breadth first, so when a limit ends the search the repositories nearest the workspace root
// have been found. The result may therefore be partial, and it is empty when the workspace cannot
// be listed.
std::vector<std::filesystem::path> find_git_paths(const std::filesystem::path& workspace) {
  namespace fs = std::filesystem;
  std::vector<fs::path> found;
  std::deque<std::pair<fs::path, int>> queue{{workspace, 0}};
  std::size_t entries = 0;
  while (!queue.empty() && found.size() < kGitSearchFound) {
    auto [dir, depth] = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // A folder that fails to open or to advance ends only its own listing; the walk goes on with
    // the next one in the queue.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (++entries > kGitSearchEntries) return found;
      // symlink_status: a link is neither bound nor followed.
      fs::file_status status = it->symlink_status(ec);
      if (ec) break;
      bool is_dir = fs::is_directory(status);
      // A folder named .git is recorded but not entered, as the bind over it covers everything
      // below.
      if (it->path().filename() == ".git") {
        if (is_dir || fs::is_regular_file(status)) found.push_back(it->path());
        if (found.size() >= kGitSearchFound) return found;
      } else if (is_dir && depth < kGitSearchDepth) {
        // The workspace has depth 0, so folders down to depth 6 are listed and a .git directly
        // inside one at depth 6 is still found.
        queue.emplace_back(it->path(), depth + 1);
      }
    }
  }
  return found;
}

// Git reads these numbered variables as extra configuration for each process, so no file of the
// user or the repository is changed. With GIT_CONFIG_COUNT at 2, the new entries take numbers 2
// and 3 and the count becomes 4; with none set, they take 0 and 1 and the count is 2.
void add_read_only_git_settings(core::process::Command& command) {
  static const std::pair<const char*, const char*> kSettings[] = {
      {"core.fsmonitor", "false"},
      {"safe.bareRepository", "explicit"},
  };
  // Entries the user's environment already gives keep their places.
  std::size_t first = 0;
  if (std::optional<std::string> count = core::env::get("GIT_CONFIG_COUNT")) {
    try {
      first = static_cast<std::size_t>(std::stoul(*count));
    } catch (const std::exception&) {
      // A count that is not a number, or is too large for the type, is treated as no entries.
      first = 0;
    }
  }
  std::size_t n = first;
  for (const auto& [key, value] : kSettings) {
    command.env_changes.emplace_back("GIT_CONFIG_KEY_" + std::to_string(n), key);
    command.env_changes.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(n), value);
    ++n;
  }
  // Written last because git ignores entries numbered at or above the count.
  command.env_changes.emplace_back("GIT_CONFIG_COUNT", std::to_string(n));
}

std::string_view failure_kind_name(SandboxFailureKind kind) {
  switch (kind) {
    case SandboxFailureKind::BackendUnavailable: return "backendUnavailable";
    case SandboxFailureKind::LaunchFailed: return "launchFailed";
    case SandboxFailureKind::Blocked: return "blocked";
  }
  // Reached only by a value outside the enumerators.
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

// On Linux this returns a command; elsewhere it always returns the BackendUnavailable failure.
std::variant<core::process::Command, SandboxFailureDetails> prepare_bash_command(
    std::string_view command, const std::filesystem::path& working_directory, const std::filesystem::path& workspace) {
#ifdef __linux__
  core::process::Command c;
  c.program = "bwrap";
  // A new session detaches the command from the user's terminal; the pid
  // namespace ends every process inside when bwrap itself is killed. Run by
  // root, bwrap would keep every capability, enough to remount the read-only
  // tree writable or set the clock, so all are dropped.
  c.args = {"--die-with-parent",
            "--new-session",
            "--cap-drop",
            "ALL",
            "--unshare-pid",
            "--unshare-ipc",
            "--unshare-uts",
            "--unshare-cgroup-try",
            "--ro-bind",
            "/",
            "/",
            "--dev",
            "/dev",
            "--proc",
            "/proc",
            "--tmpfs",
            "/tmp",
            "--bind",
            workspace.string(),
            workspace.string()};
  // A repository's own settings name programs that git runs (hooks,
  // core.fsmonitor, diff.external ...): inside the workspace its folder
  // stays read-only, and so does a ".git" file pointing elsewhere.
  for (const std::filesystem::path& git : find_git_paths(workspace)) {
    // bwrap applies its mounts in the order given, so these must follow the writable bind of the
    // workspace; placed before it, they would be hidden by it.
    c.args.insert(c.args.end(), {"--ro-bind", git.string(), git.string()});
  }
  // The "--" ends bwrap's own options. The command is a single argument to bash -c, so it needs no
  // quoting here.
  c.args.insert(c.args.end(), {"--chdir", working_directory.string(), "--", "bash", "-c", std::string(command)});
  return c;
#else
  (void)command;
  (void)working_directory;
  (void)workspace;
  return failure(SandboxFailureKind::BackendUnavailable,
                 "Safety mode bash execution is only implemented for Linux right now.", kEscalationInstallBackend);
#endif
}

// Judges by the text alone and returns nothing when the output is blank or matches no known
// phrase, which leaves the error as the command's own.
std::optional<SandboxFailureDetails> classify_sandbox_failure(std::string_view error_output) {
  std::string_view trimmed = trim_ascii(error_output);
  if (trimmed.empty()) return std::nullopt;
  std::string lower = ascii_lower(trimmed);
  bool permission = contains(lower, "permission denied");
  bool not_permitted = contains(lower, "operation not permitted");
  // Tested before the general phrases, which bwrap's own errors can also contain: "bwrap: Creating
  // new namespace failed: Operation not permitted" is a failed launch, while "touch: /etc/x:
  // Read-only file system" is a blocked command.
  if (contains(lower, "bwrap:") &&
      (contains(lower, "creating new namespace failed") || contains(lower, "no permissions to create new namespace") ||
       not_permitted || permission)) {
    return failure(SandboxFailureKind::LaunchFailed, "Linux sandbox backend failed to start: " + std::string(trimmed),
                   kEscalationCapabilities);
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

#pragma once
// The interface through which the task-operator runtime drives child agents,
// its records, and what every runner shares: the child's tool list, its
// appended system prompt, the shortening of result texts, and where the
// terminal program is found.
//
// A runner is shared by every call of a runtime and may be used from several
// tasks at once. Its failures throw TaskOperatorError (or another
// std::exception) with the sentence to show.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/runtime/task_operator/registry.hpp"
#include "tamsu/tools/task_operator/models.hpp"

namespace tamsu::runtime::task_operator {

struct SpawnRequest {
  // Already reserved in the registry, e.g. "/root/scan_logs".
  std::string path;
  std::string task_name;
  std::string title;
  // The task as the model wrote it.
  std::string message;
  std::vector<std::string> write_scope;
  // The parent runtime's working directory.
  std::filesystem::path cwd;
  // Passed through; the subprocess runner ignores it.
  std::optional<std::string> fork_turns;
  // The policy of the request that spawned the child: a non-owner's child
  // gets no tools that reach the owner's machine.
  tools::ToolExecutionPolicy execution_policy = tools::ToolExecutionPolicy::Safety;
};

struct SpawnedTask {
  std::string path;
  // A result or error text when the runner already knows the outcome.
  std::optional<std::string> summary;
  // Present when the child runs as a background session.
  std::optional<tools::TaskOperatorBackgroundSession> background_session;
  TaskAgentStatus status = TaskAgentStatus::Running;

  // {path; no summary; the session running with that title; running}.
  static SpawnedTask running_in_background_session(std::string path, std::string session_id,
                                                   std::optional<std::string> turn_id, std::string title);
};

struct ChildWaitOutcome {
  struct Completed {
    std::string path;
    std::string result;
    bool operator==(const Completed&) const = default;
  };
  struct Failed {
    std::string path;
    std::string error;
    bool operator==(const Failed&) const = default;
  };
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };
  std::variant<Completed, Failed, TimedOut> value;
  bool operator==(const ChildWaitOutcome&) const = default;
};

struct BackgroundSessionInspection {
  std::string status;
  std::optional<std::string> output;
  bool operator==(const BackgroundSessionInspection&) const = default;
};

class ChildAgentRunner {
 public:
  virtual ~ChildAgentRunner() = default;

  // Returns once the child is started, without waiting for it; the returned
  // path is the request's. A failure means nothing was started.
  virtual asio::awaitable<SpawnedTask> spawn(SpawnRequest request) = 0;
  // `path` as the model wrote it, trimmed.
  virtual asio::awaitable<void> send(std::string path, std::string message) = 0;
  // Reports at most one ended child, by the path it was spawned with.
  virtual asio::awaitable<ChildWaitOutcome> wait(std::uint64_t timeout_ms) = 0;
  // Stops the child; a path the runner does not know is not an error.
  virtual asio::awaitable<void> close(std::string path) = 0;
  // What the runner knows of a background session; nothing by default.
  virtual asio::awaitable<std::optional<BackgroundSessionInspection>> inspect(std::string session_id);
};

// "read", "grep", "find", "ls", "web_search", "web_fetch", "search_sessions",
// "read_session", then "bash", "edit", "write" with a write scope. A child of
// a non-owner's shared request gets "web_search" and "web_fetch" only.
std::vector<std::string> managed_child_tool_names(
    bool has_write_scope, tools::ToolExecutionPolicy policy = tools::ToolExecutionPolicy::Safety);

namespace child_process_policy {
// The system-prompt text appended for a child.
std::string prompt_context(std::string_view task_path, std::string_view task_name,
                           const std::vector<std::string>& write_scope);
}  // namespace child_process_policy

std::string managed_child_prompt_context(std::string_view task_path, std::string_view task_name,
                                         const std::vector<std::string>& write_scope);

// Trimmed; beyond 2000 characters the first 2000, trimmed at the end, and "…".
std::string truncate_summary(std::string_view text);

// This build's target triple, the suffix of a bundled terminal program's name.
std::string_view build_target_triple();

// The terminal program for children: `TAMSU_CLI_BIN` when it names a regular
// file; the running program when it is the terminal program itself; "tamsu"
// or "tamsu.exe" beside it; "binaries/tamsu" of its folder (a desktop install);
// "tamsu" or "tamsu-<triple>" in "Resources/binaries"
// or "backend/binaries" of its folder or that folder's parent.
std::filesystem::path resolve_tamsu_cli_executable();
// The same search for a given running program (and `TAMSU_CLI_BIN` as read).
std::filesystem::path resolve_tamsu_cli_executable_from(const std::optional<std::string>& cli_bin,
                                                        const std::filesystem::path& running_program);

}  // namespace tamsu::runtime::task_operator

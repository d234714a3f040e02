#pragma once
// The records that cross the task_operator tool: the model's request, one
// record per action; the manifest entry and the estimate; the request handed
// to the host's task-operator runtime and the runtime's answer.
//
// JSON forms: camelCase keys. Requests are read strictly (unknown keys
// skipped, the first missing required field named, counts only as JSON
// integers in range) from an object tagged by "action" or from an array whose
// first element is the action. The writers build value trees, so their keys
// print sorted; a background session also has a compact text form in
// declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

struct TaskCreateRequest {
  std::optional<std::string> task_id;
  std::optional<std::string> parent_task_id;
  std::string task_title;
  std::optional<std::string> summary;
  std::optional<std::string> status;
  std::vector<std::string> involved_participants;
  bool operator==(const TaskCreateRequest&) const = default;
};

struct TaskSearchRequest {
  std::optional<std::string> query;
  std::optional<std::string> status;
  std::optional<std::string> parent_task_id;
  bool operator==(const TaskSearchRequest&) const = default;
};

// JSON "read_only", "low", "medium", "high".
enum class TaskRisk : std::uint8_t { ReadOnly, Low, Medium, High };

struct TaskManifestTask {
  std::string task_id;
  std::string title;
  std::string summary;
  std::vector<std::string> dependencies;
  std::vector<std::string> write_scope;
  TaskRisk risk = TaskRisk::ReadOnly;
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t estimated_output_tokens = 0;
  bool operator==(const TaskManifestTask&) const = default;
};

struct TaskManifestRequest {
  std::vector<TaskManifestTask> tasks;
  bool operator==(const TaskManifestRequest&) const = default;
};

struct TaskEstimateRequest {
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t estimated_output_tokens = 0;
  bool operator==(const TaskEstimateRequest&) const = default;
};

struct TaskSpawnRequest {
  std::string task_name;
  std::optional<std::string> task_title;
  std::string message;
  std::optional<std::string> fork_turns;
  std::vector<std::string> write_scope;
  bool operator==(const TaskSpawnRequest&) const = default;
};

struct TaskMessageRequest {
  std::string target;
  std::string message;
  bool operator==(const TaskMessageRequest&) const = default;
};

struct TaskWaitRequest {
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const TaskWaitRequest&) const = default;
};

struct TaskListRequest {
  std::optional<std::string> path_prefix;
  bool operator==(const TaskListRequest&) const = default;
};

struct TaskInspectRequest {
  std::string session_id;
  bool operator==(const TaskInspectRequest&) const = default;
};

struct TaskCloseRequest {
  std::optional<std::string> target;
  std::optional<std::string> task_id;
  std::optional<std::string> task_title;
  std::optional<std::string> query;
  bool operator==(const TaskCloseRequest&) const = default;
};

// The tool's input; the variants in the order of the action names
// "create", "search", "manifest", "estimate", "spawn", "message", "wait",
// "list", "inspect", "close".
struct TaskOperatorRequest {
  std::variant<TaskCreateRequest, TaskSearchRequest, TaskManifestRequest, TaskEstimateRequest, TaskSpawnRequest,
               TaskMessageRequest, TaskWaitRequest, TaskListRequest, TaskInspectRequest, TaskCloseRequest>
      value;
  bool operator==(const TaskOperatorRequest&) const = default;
};

struct TaskEstimate {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Millionths of the currency of the model's price table.
  std::uint64_t cost_microunits = 0;
  bool operator==(const TaskEstimate&) const = default;
};

// What the tool hands to the host's task-operator runtime (in memory only).
struct TaskOperatorRuntimeRequest {
  std::variant<TaskCreateRequest, TaskSearchRequest, TaskSpawnRequest, TaskMessageRequest, TaskWaitRequest,
               TaskListRequest, TaskInspectRequest, TaskCloseRequest>
      value;
  // The policy of the call that made the request: a non-owner's shared
  // request gets children without local tools and sees only what it started.
  ToolExecutionPolicy execution_policy = ToolExecutionPolicy::Safety;
  bool operator==(const TaskOperatorRuntimeRequest&) const = default;
};

struct TaskOperatorTaskStatus {
  // A child's task path, or a durable task's id.
  std::string path;
  std::optional<std::string> parent_task_id;
  std::string title;
  std::string status;
  std::optional<std::string> summary;
  std::vector<std::string> write_scope;
  bool operator==(const TaskOperatorTaskStatus&) const = default;
};

struct TaskOperatorBackgroundSession {
  std::string session_id;
  std::optional<std::string> turn_id;
  std::string title;
  std::string status;
  bool operator==(const TaskOperatorBackgroundSession&) const = default;
};

struct TaskOperatorRuntimeResponse {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::string> target;
  std::vector<TaskOperatorTaskStatus> tasks;
  std::optional<TaskOperatorBackgroundSession> background_session;
  bool operator==(const TaskOperatorRuntimeResponse&) const = default;
};

namespace task_operator {

// Throws core::json::ReadError with the reader's sentence.
TaskOperatorRequest read_task_operator_request(const nlohmann::json& args);

std::string_view task_risk_name(TaskRisk risk);

nlohmann::json to_json_value(TaskRisk risk);
nlohmann::json to_json_value(const TaskEstimate& estimate);
nlohmann::json to_json_value(const TaskManifestTask& task);
nlohmann::json to_json_value(const TaskOperatorTaskStatus& task);
nlohmann::json to_json_value(const TaskOperatorBackgroundSession& session);
nlohmann::json to_json_value(const TaskOperatorRuntimeResponse& response);

// {"sessionId":…,"turnId":…,"title":…,"status":…} without white space, in
// this order; "turnId" left out when absent.
std::string compact_text(const TaskOperatorBackgroundSession& session);

}  // namespace task_operator
}  // namespace tamsu::tools

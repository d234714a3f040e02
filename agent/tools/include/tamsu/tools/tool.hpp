#pragma once
// The interface every capability the model can call implements, and the
// records that pass through it.
//
// A tool is a stateless object: one instance serves every call, from any
// worker thread, several at once. `execute` is a coroutine on the caller's
// executor; it answers with a ToolResult or throws core::TamsuError (as a
// rule of the Tool kind). An error-flagged ToolResult is only used where the
// tool still has something to show.
//
// ToolContext is copied per call, so everything in it is cheap to copy: the
// texts are copied, the host callbacks are shared handles (an empty handle
// means the front end did not install that callback).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/json/tree.hpp"
#include "tamsu/core/types/content.hpp"

namespace tamsu::provider {
struct Model;
}

namespace tamsu::tools {

using core::types::ContentBlock;

enum class ToolRiskLevel : std::uint8_t { ReadOnly, Low, Medium, High };
enum class ToolLayer : std::uint8_t { Observation, Planning, Operator, Execution, Reflection };

// "read_only", "low", "medium", "high".
std::string_view risk_level_name(ToolRiskLevel level);
// "observation", "planning", "operator", "execution", "reflection".
std::string_view layer_name(ToolLayer layer);

struct ToolMetadata {
  // The tool changes nothing; reported to the model side as "supportsParallel".
  bool read_only = true;
  ToolRiskLevel risk_level = ToolRiskLevel::ReadOnly;
  ToolLayer layer = ToolLayer::Observation;
  bool operator==(const ToolMetadata&) const = default;
};

// How one call is admitted beside the other calls of a model response.
struct ToolScheduling {
  // May run beside any other admitted call.
  struct ReadOnly {
    bool operator==(const ReadOnly&) const = default;
  };
  // Writes exactly these resolved paths; calls sharing a path run one after another.
  struct MutatingPaths {
    std::vector<std::filesystem::path> paths;
    bool operator==(const MutatingPaths&) const = default;
  };
  // May change anything; waits for every other writing call.
  struct MutatingUnknown {
    bool operator==(const MutatingUnknown&) const = default;
  };

  std::variant<ReadOnly, MutatingPaths, MutatingUnknown> value;

  static ToolScheduling read_only() { return {ReadOnly{}}; }
  static ToolScheduling mutating_paths(std::vector<std::filesystem::path> paths) {
    return {MutatingPaths{std::move(paths)}};
  }
  static ToolScheduling mutating_unknown() { return {MutatingUnknown{}}; }

  bool operator==(const ToolScheduling&) const = default;
};

// "read_only", "mutating_paths", "mutating_unknown".
std::string_view scheduling_name(const ToolScheduling& scheduling);

struct ToolDescriptor {
  std::string name;
  std::string description;
  core::json::Tree parameters;
  ToolMetadata metadata;
};

struct ToolResult {
  std::vector<ContentBlock> content;
  core::json::OptionalTree details;
  // A file the result refers to, such as the full output of a command.
  std::optional<std::filesystem::path> artifact_path;
  bool is_error = false;
};

// What the current request may do. JSON form "safety", "yolo", "shared".
enum class ToolExecutionPolicy : std::uint8_t { Safety, Yolo, Shared };
std::string_view execution_policy_name(ToolExecutionPolicy policy);

struct ToolApprovalRequest {
  std::string tool_name;
  std::string title;
  std::string command;
  std::string reason;
};

enum class ToolApprovalOutcome : std::uint8_t { ApproveOnce, ApproveForSession, Deny };

// Host records defined beside the tools that use them; only shared handles
// to them live in the context.
struct WebSearchRuntime;
struct SessionObservationRuntime;
struct ReachOutRequest;
struct ReachOutResponse;
struct ReflectionLessonRequest;
struct ReflectionLessonResponse;
struct TaskOperatorRuntimeRequest;
struct TaskOperatorRuntimeResponse;
struct ScheduleTaskRequest;
struct ScheduleTaskResponse;

// A host callback: takes its request by value, answers asynchronously (or
// throws core::TamsuError). Shared by every copy of the context.
template <class Request, class Response>
using HostCallback = std::shared_ptr<const std::function<asio::awaitable<Response>(Request)>>;

// Receives live output chunks of a running call; callable from any thread.
using ProgressSink = std::function<void(std::string_view chunk)>;

struct ToolContext {
  std::string cwd;
  std::string artifacts_dir;
  // Left empty in the per-call contexts of the turn runner; no tool relies on it.
  std::shared_ptr<const provider::Model> model;
  ProgressSink progress;
  std::shared_ptr<const WebSearchRuntime> web_search_runtime;
  HostCallback<ReachOutRequest, ReachOutResponse> reach_out_runtime;
  HostCallback<ReflectionLessonRequest, ReflectionLessonResponse> reflection_runtime;
  std::shared_ptr<const SessionObservationRuntime> session_observation_runtime;
  HostCallback<TaskOperatorRuntimeRequest, TaskOperatorRuntimeResponse> task_operator_runtime;
  HostCallback<ScheduleTaskRequest, ScheduleTaskResponse> scheduled_tasks_runtime;
  HostCallback<ToolApprovalRequest, ToolApprovalOutcome> tool_approval;
  bool non_interactive = false;
  ToolExecutionPolicy execution_policy = ToolExecutionPolicy::Safety;
};

class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  virtual nlohmann::json parameters_schema() const = 0;
  // May a request from someone other than the owner call it.
  virtual bool allows_shared_requests() const { return false; }
  virtual ToolMetadata metadata() const { return {}; }
  // Built from name, description, parameters_schema and metadata; not overridden.
  ToolDescriptor definition() const;
  virtual ToolScheduling scheduling(const nlohmann::json& /*args*/, const ToolContext& /*ctx*/) const {
    return ToolScheduling::read_only();
  }
  // `ctx` must outlive the returned operation (the caller awaits it directly).
  virtual asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                              core::CancellationToken cancel) const = 0;
};

// One text block with the given details, error flag and artifact path.
ToolResult text_result_with(std::string text, core::json::OptionalTree details = std::nullopt, bool is_error = false,
                            std::optional<std::filesystem::path> artifact_path = std::nullopt);

// Passes `line` and one line feed to the context's progress sink in a single
// call; does nothing without a sink.
void emit_progress_line(const ToolContext& ctx, std::string_view line);

}  // namespace tamsu::tools

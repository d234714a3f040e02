#pragma once
// task_operator: durable task records, task manifests and cost estimates,
// and child agents that run in separate agent sessions.
//
// Manifest and estimate are always answered here. Every other action goes to
// the host's task-operator callback when the context has one; without it
// create, search and the close of a durable task are answered locally (the
// answer describes the event and nothing is stored), and the child-agent
// actions fail.

#include <string>
#include <string_view>

#include "tamsu/tools/task_operator/models.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::task_operator {

class TaskOperatorTool final : public Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  bool allows_shared_requests() const override { return true; }
  ToolMetadata metadata() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

// Hands one request to the context's task-operator callback (with the
// context's execution policy) and makes the result of its answer.
asio::awaitable<ToolResult> handle_runtime(TaskOperatorRuntimeRequest request, const ToolContext& ctx);
std::string runtime_response_text(const TaskOperatorRuntimeResponse& response);

// The answers given without a runtime. Failures throw core::TamsuError (tool).
ToolResult handle_create(const TaskCreateRequest& request);
ToolResult handle_search(const TaskSearchRequest& request);
ToolResult handle_estimate(std::uint64_t input_tokens, std::uint64_t output_tokens, const ToolContext& ctx);
ToolResult handle_manifest(const TaskManifestRequest& request, const ToolContext& ctx);
ToolResult handle_local_close(const TaskCloseRequest& request);

// "task_" and 32 lowercase hexadecimal digits of a random version-4 UUID.
std::string generate_task_id();

namespace validation {

// Trimmed, every trailing "/" removed; an empty result means no scope.
std::string normalize_write_scope(std::string_view scope);
// Two normalised scopes overlap when they are equal or one lies inside the
// other ("src" and "src/lib", not "src" and "srcs"); compared as bytes.
bool write_scopes_overlap(std::string_view a, std::string_view b);

// Ids, titles, summaries, dependencies, then the write scopes; throws the first failure.
void validate_manifest_tasks(const std::vector<TaskManifestTask>& tasks);
// Two tasks may not write the same path or one inside the other.
void validate_write_scope_overlaps(const std::vector<TaskManifestTask>& tasks);

}  // namespace validation
}  // namespace tamsu::tools::task_operator

namespace tamsu::tools {
using task_operator::TaskOperatorTool;
}

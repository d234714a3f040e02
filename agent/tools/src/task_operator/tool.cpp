/*
 * Turns one task_operator call into a result, either locally or through the runtime callback
 * carried by the context. execute parses the arguments into a request variant, applies the limits
 * of the shared policy, and then routes on the active alternative. Manifest and estimate are
 * answered locally in every session; create and search go to the callback when there is one; close
 * also looks at its target. Forwarded requests all pass through handle_runtime, which makes the
 * host call and renders the response twice, as readable text and as JSON details.
 */
#include "tamsu/tools/task_operator/tool.hpp"

#include <nlohmann/json.hpp>

#include "host_call.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tools::task_operator {

using core::TamsuError;

namespace {

// Tasks spelled out in the response text; any beyond that are only counted. With 53 tasks, 50 get
// a line and a last line reports 3 more.
constexpr std::size_t kListedTasks = 50;

// nlohmann reads a braced list as an object when each element is a pair starting with a string, so
// the double braces yield one object with two keys.
nlohmann::json typed(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

// A null description leaves the key out altogether, which is how the manifest schema declares its
// undocumented lists.
nlohmann::json string_array(const char* description) {
  nlohmann::json out = {{"type", "array"}, {"items", {{"type", "string"}}}};
  if (description) out["description"] = description;
  return out;
}

// All eight properties are also listed as required, so a task without dependencies has to send an
// empty array rather than drop the key.
nlohmann::json manifest_task_schema() {
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required",
       {"taskId", "title", "summary", "dependencies", "writeScope", "risk", "estimatedInputTokens",
        "estimatedOutputTokens"}},
      {"properties",
       {
           {"taskId", typed("string", "Lowercase letters, digits, and underscores.")},
           {"title", {{"type", "string"}}},
           {"summary", {{"type", "string"}}},
           {"dependencies", string_array(nullptr)},
           {"writeScope", string_array(nullptr)},
           {"risk", {{"type", "string"}, {"enum", {"read_only", "low", "medium", "high"}}}},
           {"estimatedInputTokens", {{"type", "number"}}},
           {"estimatedOutputTokens", {{"type", "number"}}},
       }},
  };
}

// Decides by the first character after trimming: " /root/a" is a child-agent path, while "task_1",
// a blank string and an absent target are not. execute uses this to route a close.
bool is_child_target(const std::optional<std::string>& target) {
  if (!target) return false;
  std::string_view t = core::text::trim(*target);
  return !t.empty() && t.front() == '/';
}

}  // namespace

std::string_view TaskOperatorTool::name() const { return "task_operator"; }

// The adjacent literals join into one string, so each piece but the last ends with its own space.
std::string_view TaskOperatorTool::description() const {
  return "Operator tool for verifiable Tamsu task events and bounded child-agent work. Durable tasks are scoped to "
         "the current session and use generated opaque IDs returned by this tool. Actions: create a task with "
         "{action:'create', taskTitle:'...'}; create a subtask with parentTaskId; list/search current session tasks "
         "with {action:'search', status:'open'} or add query; close with {action:'close', taskId:'task_...'}. Use "
         "spawn only for a concrete, independent task that can continue in a separate agent session; provide a "
         "concise user-facing taskTitle, a self-contained message, forkTurns:'none', and disjoint writeScope paths. "
         "After a successful background spawn, continue the parent turn with a short normal response instead of "
         "waiting. For a later status or result request, use inspect with the exact sessionId returned by spawn. "
         "list/wait cover only the current live child registry and must not be used to infer durable linked-session "
         "status; search returns user-visible task records, not agent execution state. Side effects: create/close "
         "affect task state; spawn/message/close with a child-agent target affect child-agent state. Write scopes "
         "must be disjoint; retry spawn can fail on duplicate task paths.";
}

// One flat object serves all ten actions, and only action is required. What a single action needs,
// such as sessionId for inspect, is stated in the property descriptions and not enforced by this
// schema.
nlohmann::json TaskOperatorTool::parameters_schema() const {
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"action"}},
      {"properties",
       {
           {"action",
            {{"type", "string"},
             {"enum",
              {"create", "search", "manifest", "estimate", "spawn", "message", "wait", "list", "inspect", "close"}},
             {"description", "Task operator action."}}},
           {"taskTitle",
            typed("string",
                  "Concise 5-10 words for the user-facing overall task title used by action=create, task close "
                  "events, or the linked agent session created by action=spawn.")},
           {"parentTaskId", typed("string", "Optional parent durable task ID when creating/searching subtasks.")},
           {"involvedParticipants",
            string_array("Display names of the people or agents who need to be involved in this task. Include this "
                         "for shared or multi-user tasks.")},
           {"taskId",
            typed("string",
                  "Opaque durable task ID returned by task_operator. For action=close, copy an ID from create/search "
                  "results. New create actions generate an ID when omitted.")},
           {"summary", typed("string", "Short user-facing summary for action=create.")},
           {"query",
            typed("string",
                  "Optional search text for action=search, or fallback match text for action=close when "
                  "taskId/taskTitle is unavailable. Omit query on action=search to list the current session tasks.")},
           {"status",
            typed("string",
                  "Optional durable task status for action=create or status filter for action=search. Common values: "
                  "open, waiting, active, completed, closed.")},
           {"tasks",
            {{"type", "array"}, {"items", manifest_task_schema()}, {"description", "Tasks for action=manifest."}}},
           {"estimatedInputTokens", typed("number", "Input tokens for action=estimate.")},
           {"estimatedOutputTokens", typed("number", "Output tokens for action=estimate.")},
           {"taskName",
            typed("string",
                  "Machine-safe lowercase snake_case subagent name for action=spawn, derived from the subtask title; "
                  "do not use the overall taskTitle here.")},
           {"message", typed("string", "Task prompt for spawn or follow-up message.")},
           {"forkTurns",
            typed("string",
                  "Context fork mode for action=spawn. Use 'none' for background work so the spawn message is the "
                  "child's self-contained context.")},
           {"writeScope", string_array("Paths the spawned task may write; empty means read-only.")},
           {"target",
            typed("string",
                  "Child-agent task path for action=message or legacy child-agent action=close. Do not use this for "
                  "user-visible task assignment.")},
           {"timeoutMs", typed("number", "Maximum wait time for action=wait.")},
           {"pathPrefix", typed("string", "Optional task path prefix for action=list.")},
           {"sessionId",
            typed("string",
                  "Exact linked background session ID returned by action=spawn; required for action=inspect.")},
       }},
  };
}

// One fixed rating covers the whole tool, whichever action a call picks.
ToolMetadata TaskOperatorTool::metadata() const { return {false, ToolRiskLevel::Medium, ToolLayer::Operator}; }

// As a coroutine it owns args but only refers to ctx, so the caller must keep the context alive
// until the result has been awaited.
asio::awaitable<ToolResult> TaskOperatorTool::execute(nlohmann::json args, const ToolContext& ctx,
                                                      core::CancellationToken /*cancel*/) const {
  TaskOperatorRequest request;
  try {
    // Only ReadError is translated into a tool error here; other exceptions leave unchanged.
    request = read_task_operator_request(args);
  } catch (const core::json::ReadError& e) {
    throw TamsuError::tool("Invalid task_operator parameters: " + e.message());
  }

  const bool has_runtime = static_cast<bool>(ctx.task_operator_runtime);
  // Runs before routing, so under the shared policy even manifest and estimate, which never use
  // the callback, are refused without one.
  if (ctx.execution_policy == ToolExecutionPolicy::Shared) {
    if (!has_runtime) throw TamsuError::tool("Shared task scope is unavailable");
    if (const auto* spawn = std::get_if<TaskSpawnRequest>(&request.value)) {
      // A writeScope of ["src"] or a forkTurns of "all" is refused. An absent forkTurns passes,
      // and the comparison is exact, so "None" does not count as "none".
      if (!spawn->write_scope.empty() || (spawn->fork_turns && *spawn->fork_turns != "none")) {
        throw TamsuError::tool(
            "Shared background work cannot grant local write access or copy private session history");
      }
    }
  }

  TaskOperatorRuntimeRequest runtime;
  // The case numbers are positions in the request variant. Reordering its alternatives means
  // renumbering here, since std::get throws when the active alternative is a different one.
  switch (request.value.index()) {
    case 0:
      if (!has_runtime) co_return handle_create(std::get<TaskCreateRequest>(request.value));
      // Moves the payload out, so request must not be read after the switch.
      runtime.value = std::get<TaskCreateRequest>(std::move(request.value));
      break;
    case 1:
      if (!has_runtime) co_return handle_search(std::get<TaskSearchRequest>(request.value));
      runtime.value = std::get<TaskSearchRequest>(std::move(request.value));
      break;
    case 2: co_return handle_manifest(std::get<TaskManifestRequest>(request.value), ctx);
    case 3: {
      const auto& estimate = std::get<TaskEstimateRequest>(request.value);
      co_return handle_estimate(estimate.estimated_input_tokens, estimate.estimated_output_tokens, ctx);
    }
    // These five cases do not check has_runtime; handle_runtime throws if the callback is missing.
    case 4: runtime.value = std::get<TaskSpawnRequest>(std::move(request.value)); break;
    case 5: runtime.value = std::get<TaskMessageRequest>(std::move(request.value)); break;
    case 6: runtime.value = std::get<TaskWaitRequest>(std::move(request.value)); break;
    case 7: runtime.value = std::get<TaskListRequest>(std::move(request.value)); break;
    case 8: runtime.value = std::get<TaskInspectRequest>(std::move(request.value)); break;
    default: {
      auto& close = std::get<TaskCloseRequest>(request.value);
      // Without a callback, a close by taskId is handled locally, whereas one with target "/a"
      // goes on to handle_runtime and fails there, because a child agent can't be closed locally.
      if (!has_runtime && !is_child_target(close.target)) co_return handle_local_close(close);
      runtime.value = std::move(close);
      break;
    }
  }
  co_return co_await handle_runtime(std::move(runtime), ctx);
}

asio::awaitable<ToolResult> handle_runtime(TaskOperatorRuntimeRequest request, const ToolContext& ctx) {
  // A copy, because ctx is const and call_host takes the callback by move.
  auto callback = ctx.task_operator_runtime;
  if (!callback) throw TamsuError::tool("task_operator orchestration is unavailable in this session");
  // Stamped here so that each forwarded action carries the policy of its context.
  request.execution_policy = ctx.execution_policy;
  TaskOperatorRuntimeResponse response = co_await detail::call_host(std::move(callback), std::move(request));
  std::string text = runtime_response_text(response);
  nlohmann::json details;
  try {
    // The host call has already completed at this point, so a failure here does not mean that the
    // action was not carried out.
    details = to_json_value(response);
  } catch (const std::exception& e) {
    throw TamsuError::tool(std::string("Could not serialize task_operator response: ") + e.what());
  }
  co_return text_result_with(std::move(text), std::move(details));
}

// The headline comes from the first source available: the message, then target with status, then
// status alone. Target "/a" with status "done" and no message gives "Task /a: done"; when a
// message is present, the top-level status does not appear in the text.
std::string runtime_response_text(const TaskOperatorRuntimeResponse& r) {
  std::string out;
  if (r.message) {
    out = *r.message;
  } else if (r.target) {
    out = "Task " + *r.target + ": " + r.status;
  } else {
    out = "Task operator status: " + r.status;
  }
  if (r.background_session) out += "\n\nBackground session: " + compact_text(*r.background_session);
  if (!r.tasks.empty()) {
    out += "\n\nTasks:";
    for (std::size_t i = 0; i < r.tasks.size() && i < kListedTasks; ++i) {
      const auto& t = r.tasks[i];
      out += "\n- ID: `" + t.path + "`; title: " + t.title + "; status: " + t.status;
      if (t.parent_task_id) {
        // A parent or summary that is blank after trimming is left out, so no empty label is
        // printed. The views point into the response, which outlives the loop.
        std::string_view parent = core::text::trim(*t.parent_task_id);
        if (!parent.empty()) out += "; parent: `" + std::string(parent) + "`";
      }
      if (t.summary) {
        std::string_view summary = core::text::trim(*t.summary);
        if (!summary.empty()) out += "; summary: " + std::string(summary);
      }
    }
    // Exactly 50 tasks add no line and 51 add "1 more task(s)"; the check also keeps the unsigned
    // subtraction from wrapping.
    if (r.tasks.size() > kListedTasks) {
      out += "\n- \xE2\x80\xA6 " + std::to_string(r.tasks.size() - kListedTasks) + " more task(s)";
    }
  }
  return out;
}

}  // namespace tamsu::tools::task_operator

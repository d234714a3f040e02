// The task_operator answers that need no runtime: manifests and estimates
// always, and create, search and durable close in a session without one.

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "json_fields.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/tools/task_operator/tool.hpp"
#include "uuid.hpp"

namespace tamsu::tools::task_operator {

using core::TamsuError;

namespace {

// Blank text counts as absent, which lets the handlers below choose a fallback with a plain
// presence test.
std::optional<std::string> trimmed_present(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = core::text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string uuid_hex() {
  std::string id = detail::random_uuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// Compares b with the room left above a, because testing a + b itself would come after the wrap.
// With a five below the maximum and b = 10, 10 > 5 and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Token counts times the model's rates are taken directly as microunits, with no further scaling.
// For example, 1000 input tokens at 3.0 and 500 output tokens at 15.0 give 3000 + 7500 = 10500.
// Without a model the cost is 0, which therefore does not prove that the work is free.
std::uint64_t cost_microunits(std::uint64_t input_tokens, std::uint64_t output_tokens, const ToolContext& ctx) {
  if (!ctx.model) return 0;
  double cost = static_cast<double>(input_tokens) * ctx.model->cost.input +
                static_cast<double>(output_tokens) * ctx.model->cost.output;
  // Rounding comes before the range tests, so a total of 0.4 becomes 0. The tests must precede the
  // cast, since converting a double outside the target range is undefined behaviour in C++.
  cost = std::round(cost);
  if (!(cost > 0)) return 0;  // negative or not a number
  // 2^64 is the first double past the largest unsigned 64-bit value.
  if (cost >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(cost);
}

// An empty id must be refused explicitly, because all_of is true for an empty range.
bool is_task_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// The hyphens are removed from the UUID so that, given its usual lowercase digits, the id meets
// the same character rule as manifest task ids.
std::string generate_task_id() { return "task_" + uuid_hex(); }

ToolResult handle_create(const TaskCreateRequest& request) {
  std::string title(core::text::trim(request.task_title));
  if (title.empty()) throw TamsuError::tool("taskTitle cannot be empty for task create");
  // A blank taskId is treated like a missing one and replaced. value_or evaluates its argument
  // first, so an id is generated even when the caller's own is used.
  std::string id = trimmed_present(request.task_id).value_or(generate_task_id());
  nlohmann::json details = {{"action", "create"},
                            {"status", "created"},
                            {"taskId", id},
                            {"taskTitle", title},
                            {"summary", detail::or_null(trimmed_present(request.summary))},
                            {"involvedParticipants", request.involved_participants}};
  return text_result_with("Task created: " + title, std::move(details));
}

// No lookup takes place: the answer echoes the filters and has an empty tasks array, so an empty
// list here does not mean that no task matched.
ToolResult handle_search(const TaskSearchRequest& request) {
  auto query = trimmed_present(request.query);
  std::string text = query ? "Task search: " + *query : "Task list requested";
  nlohmann::json details = {{"action", "search"},
                            {"status", "searched"},
                            {"query", detail::or_null(query)},
                            {"statusFilter", detail::or_null(request.status)},
                            {"parentTaskId", detail::or_null(request.parent_task_id)},
                            {"tasks", nlohmann::json::array()}};
  return text_result_with(std::move(text), std::move(details));
}

ToolResult handle_estimate(std::uint64_t input_tokens, std::uint64_t output_tokens, const ToolContext& ctx) {
  TaskEstimate estimate{input_tokens, output_tokens, cost_microunits(input_tokens, output_tokens, ctx)};
  return text_result_with("Task estimate ready",
                          nlohmann::json{{"status", "estimated"}, {"estimate", to_json_value(estimate)}});
}

ToolResult handle_manifest(const TaskManifestRequest& request, const ToolContext& ctx) {
  // Validation throws on the first problem, so no totals or manifest id are produced for a
  // rejected manifest.
  validation::validate_manifest_tasks(request.tasks);
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& task : request.tasks) {
    input = saturating_add(input, task.estimated_input_tokens);
    output = saturating_add(output, task.estimated_output_tokens);
    tasks.push_back(to_json_value(task));
  }
  // Cost is computed once from the summed tokens, not summed per task, so rounding happens a
  // single time. Three tasks costing 0.4 each give 1, where separate rounding would give 0.
  TaskEstimate estimate{input, output, cost_microunits(input, output, ctx)};
  std::string id = "task_manifest_" + uuid_hex();
  nlohmann::json details = {
      {"manifestId", id}, {"status", "accepted"}, {"tasks", std::move(tasks)}, {"estimate", to_json_value(estimate)}};
  return text_result_with("Task manifest accepted: " + id, std::move(details));
}

ToolResult handle_local_close(const TaskCloseRequest& request) {
  auto title = trimmed_present(request.task_title);
  auto id = trimmed_present(request.task_id);
  // A present query wins over the target, even when it is blank.
  auto match = request.query ? trimmed_present(request.query) : trimmed_present(request.target);
  // The label is chosen in the order title, id, then query or target. The pointer refers to one of
  // the locals above, and these must stay unmoved until the text is built.
  const std::optional<std::string>* display = title ? &title : id ? &id : match ? &match : nullptr;
  if (!display) throw TamsuError::tool("task close requires taskId, taskTitle, query, or child-agent target");
  nlohmann::json details = {{"action", "close"},
                            {"status", "closed"},
                            {"taskId", detail::or_null(id)},
                            {"taskTitle", detail::or_null(title)},
                            {"query", detail::or_null(match)}};
  return text_result_with("Task closed: " + **display, std::move(details));
}

namespace validation {

std::string normalize_write_scope(std::string_view scope) {
  std::string_view s = core::text::trim(scope);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Paths overlap when they are equal or one is a parent directory of the other. "src/core" and
// "src" overlap because the character after the prefix is a slash, while "src2" and "src" do not.
// Both paths must be normalized and non-empty.
bool write_scopes_overlap(std::string_view a, std::string_view b) {
  // Equality has to be settled first: past this point a matching prefix means that the longer path
  // really is longer, so reading a[b.size()] stays in bounds.
  if (a == b) return true;
  if (a.size() < b.size()) std::swap(a, b);
  return a.substr(0, b.size()) == b && a[b.size()] == '/';
}

void validate_manifest_tasks(const std::vector<TaskManifestTask>& tasks) {
  if (tasks.empty()) throw TamsuError::tool("manifest must contain at least one task");
  // The set holds views into the task ids, so tasks must not change while it is in use.
  std::set<std::string_view> ids;
  for (const auto& task : tasks) {
    if (!is_task_id(task.task_id)) {
      throw TamsuError::tool("invalid task_id `" + task.task_id + "`; use lowercase letters, digits, and underscores");
    }
    if (!ids.insert(task.task_id).second) throw TamsuError::tool("duplicate task_id `" + task.task_id + "`");
    if (core::text::trim(task.title).empty()) {
      throw TamsuError::tool("task `" + task.task_id + "` title cannot be empty");
    }
    if (core::text::trim(task.summary).empty()) {
      throw TamsuError::tool("task `" + task.task_id + "` summary cannot be empty");
    }
  }
  // Dependencies need a second pass, after all ids are known, so that a task may depend on one
  // listed later.
  for (const auto& task : tasks) {
    for (const auto& dependency : task.dependencies) {
      if (dependency == task.task_id) throw TamsuError::tool("task `" + task.task_id + "` cannot depend on itself");
      if (!ids.count(dependency)) {
        throw TamsuError::tool("task `" + task.task_id + "` has unknown dependency `" + dependency + "`");
      }
    }
  }
  validate_write_scope_overlaps(tasks);
}

void validate_write_scope_overlaps(const std::vector<TaskManifestTask>& tasks) {
  struct Entry {
    // Points at the id inside tasks, which outlives the entries; the path is owned because
    // normalizing creates a new string.
    const std::string* task_id;
    std::string path;
  };
  std::vector<Entry> entries;
  for (const auto& task : tasks) {
    for (const auto& scope : task.write_scope) {
      std::string path = normalize_write_scope(scope);
      // Scopes that are empty after normalizing are dropped, which keeps them out of the prefix
      // comparison.
      if (!path.empty()) entries.push_back({&task.task_id, std::move(path)});
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      // Scopes of one task may overlap each other, as only a clash between two tasks matters.
      // Tasks are told apart by id, which relies on the duplicate check made before this call.
      if (*entries[i].task_id == *entries[j].task_id) continue;
      if (write_scopes_overlap(entries[i].path, entries[j].path)) {
        throw TamsuError::tool("overlapping write_scope `" + entries[i].path + "` and `" + entries[j].path + "`");
      }
    }
  }
}

}  // namespace validation
}  // namespace tamsu::tools::task_operator

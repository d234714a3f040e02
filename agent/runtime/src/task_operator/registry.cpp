/*
 * Keeps the table of task agents by path and decides whether a new one may be reserved. A
 * reservation must pass the live limit, the write scope check, the name check and the unique path
 * check, in that order, before anything is stored. Later calls only change status and summary and
 * erase no entry, so a finished task keeps its path but gives back its live slot and its write
 * scope. Lookups parse the path first, so outer blanks and trailing slashes make no difference.
 * The methods take no lock themselves.
 */
#include "tamsu/runtime/task_operator/registry.hpp"

#include <algorithm>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/task_operator/tool.hpp"

namespace tamsu::runtime::task_operator {

namespace validation = tools::task_operator::validation;

namespace {

constexpr std::string_view kRoot = "/root";

bool is_task_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// At or below `parent`.
bool within(std::string_view path, std::string_view parent) {
  // The slash test keeps siblings apart: "/root/a/b" is within "/root/a", but "/root/ab" is not.
  return path == parent ||
         (path.size() > parent.size() && path.substr(0, parent.size()) == parent && path[parent.size()] == '/');
}

// Scopes that normalize to nothing are dropped and so take no part in the overlap check.
std::vector<std::string> normalized_scopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& scope : scopes) {
    if (auto normalized = normalize_scope(scope)) out.push_back(std::move(*normalized));
  }
  return out;
}

}  // namespace

std::string_view status_text(TaskAgentStatus status) {
  switch (status) {
    case TaskAgentStatus::Reserved: return "reserved";
    case TaskAgentStatus::Running: return "running";
    case TaskAgentStatus::Completed: return "completed";
    case TaskAgentStatus::Failed: return "failed";
    case TaskAgentStatus::Closed: return "closed";
  }
  return "closed";
}

// These two states occupy a live slot and hold their write scope against new reservations.
bool is_live(TaskAgentStatus status) {
  return status == TaskAgentStatus::Reserved || status == TaskAgentStatus::Running;
}

std::string TaskPath::parse(std::string_view text) {
  // Trimming comes first, so " /root/a// " becomes "/root/a" and "/root/" becomes "/root". The
  // prefix is compared with its slash, which refuses "/rootx".
  std::string_view path = core::text::trim(text);
  if (path != kRoot && !(path.size() >= 6 && path.substr(0, 6) == "/root/")) {
    throw TaskOperatorError("task path must start with /root");
  }
  while (path.size() > kRoot.size() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::optional<std::string> normalize_scope(std::string_view scope) {
  std::string normalized = validation::normalize_write_scope(scope);
  if (normalized.empty()) return std::nullopt;
  return normalized;
}

TaskAgentMetadata TaskAgentRegistry::reserve(std::string_view task_name, std::string_view title,
                                             std::vector<std::string> write_scope) {
  // Counted afresh from the statuses, so completing, failing or closing a task frees its slot
  // without a counter to maintain.
  auto live = std::count_if(agents_.begin(), agents_.end(), [](const auto& e) { return is_live(e.second.status); });
  if (static_cast<std::size_t>(live) >= max_live_) throw TaskOperatorError("maximum live task agents reached");

  const std::vector<std::string> requested = normalized_scopes(write_scope);
  // Compares each requested scope with those of live tasks only. Scopes within the same request
  // are not compared with each other.
  for (const auto& [path, entry] : agents_) {
    if (!is_live(entry.status)) continue;
    for (const auto& held : normalized_scopes(entry.write_scope)) {
      for (const auto& wanted : requested) {
        if (validation::write_scopes_overlap(held, wanted)) {
          throw TaskOperatorError("write scope overlaps running task `" + path + "`: `" + wanted + "` overlaps `" +
                                  held + "`");
        }
      }
    }
  }

  const std::string parent = TaskPath::parse(kRoot);
  if (!is_task_name(task_name))
    throw TaskOperatorError("task name must use lowercase letters, digits, and underscores");
  std::string path = parent + "/" + std::string(task_name);
  // Finished and closed tasks count too: a name can be used once per registry.
  if (agents_.count(path)) throw TaskOperatorError("task path `" + path + "` already exists");

  // The scopes are stored as given and normalized again at each later comparison.
  TaskAgentMetadata entry{path, std::string(core::text::trim(title)), std::move(write_scope), std::nullopt,
                          TaskAgentStatus::Reserved};
  // The table keeps its own copy, so the returned entry is a snapshot that later status changes do
  // not reach.
  agents_.emplace(path, entry);
  return entry;
}

const TaskAgentMetadata& TaskAgentRegistry::get(std::string_view path) const {
  std::string key = TaskPath::parse(path);
  auto it = agents_.find(key);
  if (it == agents_.end()) throw TaskOperatorError("task path `" + key + "` not found");
  return it->second;
}

TaskAgentMetadata& TaskAgentRegistry::get_mut(std::string_view path) {
  // Shares the lookup and the not-found error with get(). The cast is valid because this object is
  // not const here.
  return const_cast<TaskAgentMetadata&>(std::as_const(*this).get(path));
}

std::vector<TaskAgentMetadata> TaskAgentRegistry::list(std::optional<std::string_view> prefix) const {
  std::optional<std::string> parsed;
  if (prefix) parsed = TaskPath::parse(*prefix);
  std::vector<TaskAgentMetadata> out;
  for (const auto& [path, entry] : agents_) {
    // The prefix itself is included. A prefix that matches nothing gives an empty list, not an
    // error.
    if (!parsed || within(path, *parsed)) out.push_back(entry);
  }
  return out;
}

void TaskAgentRegistry::close(std::string_view path) {
  // An unknown path throws here, before any status changes. Everything below the path is closed as
  // well, including tasks that had already completed or failed, while their summaries stay.
  const std::string key = get(path).path;
  for (auto& [other, entry] : agents_) {
    if (within(other, key)) entry.status = TaskAgentStatus::Closed;
  }
}

void TaskAgentRegistry::mark_completed(std::string_view path, std::string summary) {
  // Throws for an unknown path. The previous status is not consulted and any earlier summary is
  // replaced.
  auto& entry = get_mut(path);
  entry.status = TaskAgentStatus::Completed;
  entry.summary = std::move(summary);
}

void TaskAgentRegistry::mark_failed(std::string_view path, std::string error) {
  auto& entry = get_mut(path);
  entry.status = TaskAgentStatus::Failed;
  entry.summary = std::move(error);
}

}  // namespace tamsu::runtime::task_operator

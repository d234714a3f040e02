#pragma once
// The task-agent registry: the in-memory table of the child agents one
// task-operator runtime has started. Every child has a task path under
// "/root"; the registry enforces the limit of live children and refuses a
// child whose write scope overlaps a live one's. Entries are never removed
// while the runtime lives, so a name cannot be used twice.
//
// Plain data: the runtime keeps it behind its own lock. Failures throw
// TaskOperatorError and leave the registry unchanged.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::runtime::task_operator {

// A failure of the task-operator runtime, its registry or a child-agent
// runner; the message is the sentence shown to the model.
class TaskOperatorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reserved and running entries are live.
enum class TaskAgentStatus : std::uint8_t { Reserved, Running, Completed, Failed, Closed };

// "reserved", "running", "completed", "failed", "closed".
std::string_view status_text(TaskAgentStatus status);
bool is_live(TaskAgentStatus status);

struct TaskPath {
  // Trimmed, "/root" or below it, every trailing "/" removed. Fails with
  // "task path must start with /root".
  static std::string parse(std::string_view text);
};

// Trimmed, trailing slashes removed; nothing left means no scope.
std::optional<std::string> normalize_scope(std::string_view scope);

struct TaskAgentMetadata {
  std::string path;
  std::string title;
  // As the caller gave it; normalised only for the overlap check.
  std::vector<std::string> write_scope;
  // The result or error text once the child has ended.
  std::optional<std::string> summary;
  TaskAgentStatus status = TaskAgentStatus::Reserved;
  bool operator==(const TaskAgentMetadata&) const = default;
};

class TaskAgentRegistry {
 public:
  explicit TaskAgentRegistry(std::size_t max_live) : max_live_(max_live) {}

  std::size_t max_live() const { return max_live_; }

  // A new reserved entry "/root/<task_name>"; checks, in order, the live
  // limit, the write-scope overlap, the name and that the path is new.
  TaskAgentMetadata reserve(std::string_view task_name, std::string_view title, std::vector<std::string> write_scope);
  const TaskAgentMetadata& get(std::string_view path) const;
  TaskAgentMetadata& get_mut(std::string_view path);
  // Entries at or below the prefix (all without one), in path order.
  std::vector<TaskAgentMetadata> list(std::optional<std::string_view> prefix = std::nullopt) const;
  // Closes the entry and every entry below it, whatever their status.
  void close(std::string_view path);
  void mark_completed(std::string_view path, std::string summary);
  void mark_failed(std::string_view path, std::string error);

 private:
  std::size_t max_live_;
  // Byte-wise path order.
  std::map<std::string, TaskAgentMetadata, std::less<>> agents_;
};

}  // namespace tamsu::runtime::task_operator

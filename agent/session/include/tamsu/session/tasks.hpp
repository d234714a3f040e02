#pragma once
// Durable tasks of a session, and the index of reflection lessons.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/session/sqlite.hpp"

namespace tamsu::session {

struct NewTask {
  std::string session_id;
  std::string task_id;
  std::string title;
  std::optional<std::string> parent_task_id;
  std::optional<std::string> summary;
  std::optional<std::string> status;  // "open" when absent or blank
  std::vector<std::string> involved_participants;
};

struct StoredTask {
  std::string session_id;
  std::string task_id;
  std::optional<std::string> parent_task_id;
  std::string title;
  std::optional<std::string> summary;
  std::string status;
  std::vector<std::string> involved_participants;
  bool operator==(const StoredTask&) const = default;
};

enum class ReflectionScope { Conversation, Group, Project };
enum class ReflectionSource { UserCorrection, RepeatedFailure, Outcome, Manual };

// "conversation", "group", "project"; "user_correction", "repeated_failure", "outcome", "manual".
std::string_view reflection_scope_text(ReflectionScope scope);
std::string_view reflection_source_text(ReflectionSource source);

struct NewReflectionLesson {
  ReflectionScope scope = ReflectionScope::Conversation;
  std::string scope_id;
  std::string artifact_path;
  ReflectionSource source = ReflectionSource::Manual;
};

inline constexpr std::size_t kTaskSearchLimit = 100;

// Creates the task or replaces its columns; returns it as read back.
// Validation fails with StoreError: "session_id cannot be empty",
// "task_id cannot be empty", "task title cannot be empty".
StoredTask upsert_task(sqlite::Connection& conn, const NewTask& task);
// Fails with "task not found in session <session>: <task>" when it does not exist.
StoredTask close_task(sqlite::Connection& conn, std::string_view session_id, std::string_view task_id);
std::optional<StoredTask> get_task(sqlite::Connection& conn, std::string_view session_id, std::string_view task_id);
// Up to 100 tasks, most recently updated first. The query matches task id,
// title or summary as a plain substring, letter case folded on both sides.
std::vector<StoredTask> search_tasks(sqlite::Connection& conn, std::string_view session_id,
                                     std::optional<std::string_view> query, std::optional<std::string_view> status,
                                     std::optional<std::string_view> parent_task_id);
// A row of the columns session_id, task_id, parent_task_id, title, summary,
// status, involved_participants_json; damaged participants read as none.
StoredTask read_task_row(const sqlite::Statement& row);

// Inserts the lesson and returns its new id.
std::string save_reflection_lesson(sqlite::Connection& conn, const NewReflectionLesson& lesson);

}  // namespace tamsu::session

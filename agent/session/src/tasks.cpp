/*
 * Stores tasks and reflection lessons for sessions. Inputs are trimmed first, and a blank required
 * field raises StoreError before anything is written. Changes to a task are read back through
 * get_task, so callers receive the row as the database holds it. Search lower-cases both sides
 * with the same function, which it registers on the connection if needed.
 */
#include "tamsu/session/tasks.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "sql_functions.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::session {

namespace {

// read_task_row fetches these by position, so the order here and the indexes there must change
// together.
constexpr const char* kTaskColumns =
    "session_id, task_id, parent_task_id, title, summary, status, involved_participants_json";

// The name goes into the message: a blank title gives "task title cannot be empty".
std::string required(std::string_view value, const char* name) {
  std::string_view trimmed = core::text::trim(value);
  if (trimmed.empty()) throw StoreError(std::string(name) + " cannot be empty");
  return std::string(trimmed);
}

// Connections not opened through open_db lack our lower-casing function. It is
// registered only when missing: redefining it fails while any other statement
// of the connection is still stepping.
void ensure_lower_function(sqlite::Connection& conn) {
  sqlite3_stmt* probe = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle(), "SELECT tamsu_lower('')", -1, &probe, nullptr);
  // After a failed prepare probe is null, and finalizing null does nothing, so the error message
  // read below is still the one from the prepare.
  sqlite3_finalize(probe);
  if (rc == SQLITE_OK) return;
  // Only a missing function is cured by registering it; another error, such as a locked database,
  // is reported as it is.
  if (std::string_view(sqlite3_errmsg(conn.handle())).rfind("no such function", 0) != 0) conn.fail(rc);
  rc = register_sql_functions(conn.handle());
  if (rc != SQLITE_OK) conn.fail(rc);
}

// Blank text counts as absent, so it is stored as NULL or leaves a search filter off.
std::optional<std::string> optional_trimmed(const std::optional<std::string_view>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string_view reflection_scope_text(ReflectionScope scope) {
  switch (scope) {
    case ReflectionScope::Conversation: return "conversation";
    case ReflectionScope::Group: return "group";
    case ReflectionScope::Project: return "project";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "conversation";
}

std::string_view reflection_source_text(ReflectionSource source) {
  switch (source) {
    case ReflectionSource::UserCorrection: return "user_correction";
    case ReflectionSource::RepeatedFailure: return "repeated_failure";
    case ReflectionSource::Outcome: return "outcome";
    case ReflectionSource::Manual: return "manual";
  }
  return "manual";
}

StoredTask read_task_row(const sqlite::Statement& row) {
  StoredTask task;
  task.session_id = row.text(0);
  task.task_id = row.text(1);
  task.parent_task_id = row.optional_text(2);
  task.title = row.text(3);
  task.summary = row.optional_text(4);
  task.status = row.text(5);
  // The false argument turns parse exceptions off: malformed text gives a discarded value, which
  // is not an array, so the task still loads without participants.
  auto participants = nlohmann::json::parse(row.text_view(6), nullptr, false);
  if (participants.is_array()) {
    std::vector<std::string> names;
    bool all_strings = true;
    for (const auto& item : participants) {
      if (!item.is_string()) {
        all_strings = false;
        break;
      }
      names.push_back(item.get<std::string>());
    }
    // All or nothing: ["a","b"] gives two names, but ["a",3] leaves the field unset instead of a
    // shortened list.
    if (all_strings) task.involved_participants = std::move(names);
  }
  return task;
}

// Trims both ids the way the writers do, so an id with stray spaces still finds its task.
std::optional<StoredTask> get_task(sqlite::Connection& conn, std::string_view session_id, std::string_view task_id) {
  auto st = conn.prepare(std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE session_id = ?1 AND task_id = ?2");
  st.bind(1, core::text::trim(session_id)).bind(2, core::text::trim(task_id));
  if (!st.step()) return std::nullopt;
  return read_task_row(st);
}

// Saving an existing task replaces all its fields except created_at. An omitted summary or parent
// erases the stored one, and an omitted status means "open", which reopens a closed task.
StoredTask upsert_task(sqlite::Connection& conn, const NewTask& task) {
  const std::string session_id = required(task.session_id, "session_id");
  const std::string task_id = required(task.task_id, "task_id");
  const std::string title = required(task.title, "task title");
  const auto parent = optional_trimmed(task.parent_task_id);
  const auto summary = optional_trimmed(task.summary);
  const std::string status = optional_trimmed(task.status).value_or("open");
  const std::string now = store_now(conn);
  // With the replace handler, invalid UTF-8 in a name becomes the replacement character; by
  // default dump would throw.
  const std::string participants =
      nlohmann::json(task.involved_participants).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // closed_at follows the status: set to now when the task is saved as closed, NULL for other
  // statuses.
  const std::optional<std::string> closed_at = status == "closed" ? std::optional<std::string>(now) : std::nullopt;

  auto st = conn.prepare(
      "INSERT INTO tasks (session_id, task_id, parent_task_id, title, summary, status, involved_participants_json,"
      " created_at, updated_at, closed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9)"
      " ON CONFLICT(session_id, task_id) DO UPDATE SET parent_task_id = excluded.parent_task_id,"
      " title = excluded.title, summary = excluded.summary, status = excluded.status,"
      " involved_participants_json = excluded.involved_participants_json, updated_at = excluded.updated_at,"
      " closed_at = excluded.closed_at");
  st.bind(1, session_id).bind(2, task_id).bind(3, parent).bind(4, title).bind(5, summary).bind(6, status);
  st.bind(7, participants).bind(8, now).bind(9, closed_at);
  st.run();

  auto stored = get_task(conn, session_id, task_id);
  if (!stored) throw StoreError("task was not persisted");
  return *stored;
}

// Closing a task that is already closed succeeds and moves its closing time to now.
StoredTask close_task(sqlite::Connection& conn, std::string_view session_id, std::string_view task_id) {
  const std::string sid = required(session_id, "session_id");
  const std::string tid = required(task_id, "task_id");
  const std::string now = store_now(conn);
  auto st = conn.prepare(
      "UPDATE tasks SET status = 'closed', updated_at = ?3, closed_at = ?3 WHERE session_id = ?1 AND task_id = ?2");
  st.bind(1, sid).bind(2, tid).bind(3, now);
  st.run();
  // An update that matches no row is not an error to SQLite, so this read is what reveals a
  // missing task.
  auto stored = get_task(conn, sid, tid);
  if (!stored) throw StoreError("task not found in session " + sid + ": " + tid);
  return *stored;
}

std::vector<StoredTask> search_tasks(sqlite::Connection& conn, std::string_view session_id,
                                     std::optional<std::string_view> query, std::optional<std::string_view> status,
                                     std::optional<std::string_view> parent_task_id) {
  const std::string sid = required(session_id, "session_id");
  // Has to come before the query is prepared, because SQLite resolves function names at that
  // point.
  ensure_lower_function(conn);
  // The query is a plain substring: `%` and `_` mean themselves, and both sides
  // are lower-cased by the same Unicode function.
  const std::string q = core::text::to_lower_full(query ? core::text::trim(*query) : std::string_view());
  const auto status_filter = optional_trimmed(status);
  const auto parent_filter = optional_trimmed(parent_task_id);

  // The conditions are joined by AND, and a filter bound as NULL lets all rows pass. task_id ends
  // the sort so that tasks with equal times keep a stable order when LIMIT cuts the list.
  auto st = conn.prepare(std::string("SELECT ") + kTaskColumns +
                         " FROM tasks WHERE session_id = ?1"
                         " AND (?2 = '' OR instr(tamsu_lower(task_id), ?2) > 0 OR instr(tamsu_lower(title), ?2) > 0"
                         " OR instr(tamsu_lower(coalesce(summary, '')), ?2) > 0)"
                         " AND (?3 IS NULL OR status = ?3) AND (?4 IS NULL OR parent_task_id = ?4)"
                         " ORDER BY updated_at DESC, created_at DESC, task_id ASC LIMIT ?5");
  st.bind(1, sid).bind(2, q).bind(3, status_filter).bind(4, parent_filter);
  st.bind(5, static_cast<std::int64_t>(kTaskSearchLimit));
  std::vector<StoredTask> tasks;
  while (st.step()) tasks.push_back(read_task_row(st));
  return tasks;
}

// Each call inserts a new lesson under a fresh id, so saving the same lesson twice gives two rows.
// Only the path to the artifact is recorded; the artifact itself is not opened here.
std::string save_reflection_lesson(sqlite::Connection& conn, const NewReflectionLesson& lesson) {
  std::string_view scope_id = core::text::trim(lesson.scope_id);
  if (scope_id.empty()) throw StoreError("reflection scope_id cannot be empty");
  std::string_view path = core::text::trim(lesson.artifact_path);
  if (path.empty()) throw StoreError("reflection artifact_path cannot be empty");
  std::string id = generate_uuid();
  std::string now = store_now(conn);
  auto st = conn.prepare(
      "INSERT INTO reflection_lessons (lesson_id, scope, scope_id, artifact_path, source, created_at, updated_at,"
      " archived_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, NULL)");
  st.bind(1, id).bind(2, reflection_scope_text(lesson.scope)).bind(3, scope_id).bind(4, path);
  st.bind(5, reflection_source_text(lesson.source)).bind(6, now);
  st.run();
  return id;
}

}  // namespace tamsu::session

#include "tamsu/session/schema.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sql_functions.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::session {

namespace {

using sqlite::Connection;

constexpr auto kBusyTimeout = std::chrono::seconds(5);
constexpr int kOpenBusyAttempts = 20;
constexpr std::string_view kMemoryUriPrefix = "file:tamsu-memory-";
constexpr std::string_view kMemoryUriSuffix = "?mode=memory&cache=shared";

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Serialises opening and migrating of database files within the process.
std::mutex& database_open_lock() {
  static std::mutex lock;
  return lock;
}

constexpr const char* kCreateReflectionLessons =
    "CREATE TABLE IF NOT EXISTS reflection_lessons ("
    " lesson_id TEXT PRIMARY KEY,"
    " scope TEXT NOT NULL,"
    " scope_id TEXT NOT NULL,"
    " artifact_path TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " archived_at TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_reflection_lessons_scope"
    " ON reflection_lessons(scope, scope_id, archived_at);"
    "CREATE INDEX IF NOT EXISTS idx_reflection_lessons_updated_at ON reflection_lessons(updated_at);";

void step1(Connection& c) {
  c.exec(
      "CREATE TABLE IF NOT EXISTS entries ("
      " session_id TEXT NOT NULL,"
      " seq INTEGER NOT NULL,"
      " entry_id TEXT NOT NULL,"
      " parent_id TEXT,"
      " type TEXT NOT NULL,"
      " timestamp TEXT NOT NULL,"
      " payload TEXT NOT NULL,"
      " PRIMARY KEY (session_id, seq));"
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_entry_id ON entries(session_id, entry_id);"
      "CREATE INDEX IF NOT EXISTS idx_entry_parent ON entries(session_id, parent_id);"
      "CREATE TABLE IF NOT EXISTS sessions ("
      " session_id TEXT PRIMARY KEY,"
      " cwd TEXT NOT NULL,"
      " created_at TEXT NOT NULL,"
      " updated_at TEXT NOT NULL,"
      " name TEXT,"
      " leaf_id TEXT,"
      " entry_count INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS idx_sessions_cwd ON sessions(cwd);"
      "CREATE TABLE IF NOT EXISTS schema_version ("
      " version INTEGER PRIMARY KEY,"
      " applied_at TEXT NOT NULL);");
}

void step2(Connection& c) {
  c.exec(
      "ALTER TABLE sessions ADD COLUMN parent_session_id TEXT;"
      "CREATE INDEX IF NOT EXISTS idx_sessions_parent_session ON sessions(parent_session_id);");
}

void step3(Connection& c) {
  c.exec(
      "ALTER TABLE sessions ADD COLUMN session_scope TEXT NOT NULL DEFAULT 'chat';"
      "ALTER TABLE sessions ADD COLUMN project_root TEXT;"
      "CREATE INDEX IF NOT EXISTS idx_sessions_scope ON sessions(session_scope);"
      "CREATE INDEX IF NOT EXISTS idx_sessions_project_root ON sessions(project_root);");
}

void step4(Connection& c) {
  c.exec(
      "CREATE TABLE IF NOT EXISTS projects ("
      " project_id TEXT PRIMARY KEY,"
      " root TEXT NOT NULL UNIQUE,"
      " name TEXT,"
      " created_at TEXT NOT NULL,"
      " updated_at TEXT NOT NULL,"
      " archived_at TEXT);"
      "CREATE INDEX IF NOT EXISTS idx_projects_root ON projects(root);"
      "CREATE INDEX IF NOT EXISTS idx_projects_archived_at ON projects(archived_at);");
}

void step5(Connection& c) { c.exec(kCreateReflectionLessons); }

// An older layout kept the lesson text itself in a `lesson` column; the
// current one only points at the lesson file.
void step6(Connection& c) {
  std::int64_t tables = 0;
  {
    auto st = c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.bind(1, "reflection_lessons");
    if (st.step()) tables = st.integer(0);
  }
  if (tables == 0) {
    c.exec(kCreateReflectionLessons);
    return;
  }
  std::vector<std::string> columns;
  {
    auto st = c.prepare(std::string("PRAGMA table_info(") + "reflection_lessons" + ")");
    while (st.step()) columns.push_back(st.text(1));
  }
  auto has = [&](std::string_view name) {
    for (const auto& col : columns) {
      if (col == name) return true;
    }
    return false;
  };
  if (!has("lesson")) return;
  bool had_artifact_path = has("artifact_path");
  c.exec("ALTER TABLE reflection_lessons RENAME TO reflection_lessons_prompt_lessons_v5;");
  c.exec(kCreateReflectionLessons);
  if (had_artifact_path) {
    c.exec(
        "INSERT INTO reflection_lessons"
        " (lesson_id, scope, scope_id, artifact_path, source, created_at, updated_at, archived_at)"
        " SELECT lesson_id, scope, scope_id, COALESCE(artifact_path, ''), source, created_at, updated_at,"
        " archived_at FROM reflection_lessons_prompt_lessons_v5"
        " WHERE COALESCE(artifact_path, '') <> '';");
  }
  c.exec("DROP TABLE reflection_lessons_prompt_lessons_v5;");
  // Indexes of the old table kept their names through the rename, so the
  // IF NOT EXISTS above skipped them, and they went with the dropped table.
  c.exec(kCreateReflectionLessons);
}

constexpr const char* kTaskColumnsFinal =
    " session_id TEXT NOT NULL,"
    " task_id TEXT NOT NULL,"
    " parent_task_id TEXT,"
    " title TEXT NOT NULL,"
    " summary TEXT,"
    " status TEXT NOT NULL DEFAULT 'open',"
    " involved_participants_json TEXT NOT NULL DEFAULT '[]',"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " closed_at TEXT,"
    " PRIMARY KEY (session_id, task_id)";

void step7(Connection& c) {
  c.exec(
      "CREATE TABLE IF NOT EXISTS tasks ("
      " task_id TEXT PRIMARY KEY,"
      " title TEXT NOT NULL,"
      " summary TEXT,"
      " status TEXT NOT NULL DEFAULT 'open',"
      " involved_participants_json TEXT NOT NULL DEFAULT '[]',"
      " created_at TEXT NOT NULL,"
      " updated_at TEXT NOT NULL,"
      " closed_at TEXT);"
      "CREATE INDEX IF NOT EXISTS idx_tasks_status_updated ON tasks(status, updated_at DESC);");
}

void step8(Connection& c) {
  c.exec("ALTER TABLE tasks RENAME TO tasks_v7_legacy;");
  c.exec((std::string("CREATE TABLE tasks (") + kTaskColumnsFinal + ");").c_str());
  c.exec(
      "INSERT INTO tasks (session_id, task_id, parent_task_id, title, summary, status,"
      " involved_participants_json, created_at, updated_at, closed_at)"
      " SELECT '', task_id, NULL, title, summary, status, involved_participants_json, created_at,"
      " updated_at, closed_at FROM tasks_v7_legacy;");
  c.exec("DROP TABLE tasks_v7_legacy;");
  c.exec(
      "CREATE INDEX IF NOT EXISTS idx_tasks_status_updated ON tasks(status, updated_at DESC);"
      "CREATE INDEX IF NOT EXISTS idx_tasks_session_status_updated"
      " ON tasks(session_id, status, updated_at DESC);"
      "CREATE INDEX IF NOT EXISTS idx_tasks_session_parent ON tasks(session_id, parent_task_id);");
}

void step9(Connection& c) { c.exec("ALTER TABLE sessions ADD COLUMN parent_session_message_id TEXT;"); }

void step10(Connection& c) {
  c.exec(
      "ALTER TABLE sessions ADD COLUMN title_source TEXT NOT NULL DEFAULT 'placeholder';"
      "ALTER TABLE sessions ADD COLUMN title_revision INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE sessions ADD COLUMN title_policy_version INTEGER NOT NULL DEFAULT 1;"
      "ALTER TABLE sessions ADD COLUMN title_generated_from_entry_id TEXT;"
      "ALTER TABLE sessions ADD COLUMN title_updated_at TEXT;");
  c.exec(
      "UPDATE sessions SET title_source = 'legacy', title_revision = 1, title_updated_at = updated_at"
      " WHERE name IS NOT NULL AND TRIM(name) <> '';");
  // N is TRIM(name); C is N without spaces, lower-cased.
  c.exec(
      "UPDATE sessions SET name = NULL, title_source = 'placeholder', title_revision = 0,"
      " title_updated_at = NULL WHERE"
      " name IS NULL OR TRIM(name) = ''"
      " OR LOWER(TRIM(name)) IN ('new session', 'new chat', 'untitled session', 'session', 'hi', 'hii',"
      "  'hiii', 'hiiii', 'hello', 'hey', 'test', 'testing', 'test reply', 'ok', 'okay', 'thanks',"
      "  'thank you', 'got it', 'hi how are you', 'hello how are you', 'how are you')"
      " OR TRIM(name) IN ('你好', '您好', '嗨', '测试', '收到', '好的', '谢谢')"
      " OR TRIM(name) = session_id"
      " OR LOWER(TRIM(name)) LIKE 'session:%'"
      " OR TRIM(name) = 'Session ' || substr(session_id, 1, 8)"
      " OR (length(TRIM(name)) = 36 AND substr(TRIM(name), 9, 1) = '-' AND substr(TRIM(name), 14, 1) = '-'"
      "  AND substr(TRIM(name), 19, 1) = '-' AND substr(TRIM(name), 24, 1) = '-'"
      "  AND LOWER(REPLACE(TRIM(name), '-', '')) NOT GLOB '*[^0-9a-f]*')"
      " OR LOWER(REPLACE(TRIM(name), ' ', '')) IN ('@didizoz', '@myagent', '@tamsu')"
      " OR (substr(LOWER(REPLACE(TRIM(name), ' ', '')), 1, 9) = 'testreply'"
      "  AND substr(LOWER(REPLACE(TRIM(name), ' ', '')), 10) NOT GLOB '*[^0-9]*')"
      " OR TRIM(name) NOT GLOB '*[^0-9]*';");
}

using Step = void (*)(Connection&);
constexpr Step kSteps[] = {step1, step2, step3, step4, step5, step6, step7, step8, step9, step10};
static_assert(std::size(kSteps) == kSchemaVersion);

void set_connection_options(Connection& conn) {
  int rc = register_sql_functions(conn.handle());
  if (rc != SQLITE_OK) conn.fail(rc);
}

// Synchronous stays FULL (SQLite's default): every commit syncs the WAL, so a
// committed transaction survives the process and the machine going down. The
// last connection to close does not checkpoint: that would cost three more
// syncs (the WAL, its folder, the database) on every short run. The WAL stays
// beside the database with what it holds and the next open reads it back; it
// is checkpointed by the commit that takes it past kWalCheckpointPages, which
// also bounds what an open has to read.
constexpr int kWalCheckpointPages = 256;

void set_file_options(Connection& conn) {
  int rc = sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) conn.fail(rc);
  rc = sqlite3_wal_autocheckpoint(conn.handle(), kWalCheckpointPages);
  if (rc != SQLITE_OK) conn.fail(rc);
}

}  // namespace

std::int32_t get_version(Connection& conn) {
  try {
    // A new store has no table yet: answered without raising and catching an error.
    auto table = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
    if (!table.step()) return 0;
    auto st = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!st.step()) return 0;
    return static_cast<std::int32_t>(st.integer(0));
  } catch (const sqlite::Error&) {
    return 0;
  }
}

void init_schema(Connection& conn) {
  conn.set_busy_timeout(kBusyTimeout);
  if (get_version(conn) > kSchemaVersion - 1) return;
  conn.exec("BEGIN IMMEDIATE;");
  try {
    std::int32_t version = get_version(conn);
    for (std::int32_t step = version + 1; step <= kSchemaVersion; ++step) {
      kSteps[step - 1](conn);
      auto st = conn.prepare("INSERT INTO schema_version (version, applied_at) VALUES (?1, datetime('now'))");
      st.bind(1, static_cast<std::int64_t>(step));
      st.run();
    }
    conn.exec("COMMIT;");
  } catch (...) {
    try {
      conn.exec("ROLLBACK;");
    } catch (const sqlite::Error&) {
    }
    throw;
  }
}

namespace {

// The store holds every conversation: a new database file is made the
// owner's only before SQLite opens it, and its -wal and -shm files take
// their mode from it.
void create_private_database_file(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text == ":memory:" || text.starts_with("file:")) return;
  if (path.has_parent_path()) core::fs::create_private_directories(path.parent_path());
  // A failure here is SQLite's to report when it opens the file.
  (void)core::fs::open_private_file(path, O_RDONLY);
}

}  // namespace

Connection open_db(const std::filesystem::path& path, const std::string& vfs) {
  create_private_database_file(path);
  std::lock_guard<std::mutex> guard(database_open_lock());
  Connection conn = Connection::open(path.string(), kOpenFlags, vfs);
  conn.set_busy_timeout(kBusyTimeout);
  conn.exec("PRAGMA foreign_keys=ON;");
  // When another process opens the same file at once, SQLite can answer BUSY
  // at once instead of waiting (the two would deadlock on the lock upgrade);
  // the cure is to let go and try the step again.
  for (int attempt = 1;; ++attempt) {
    try {
      init_schema(conn);
      conn.exec("PRAGMA journal_mode=WAL;");
      break;
    } catch (const sqlite::Error& e) {
      if (!e.is_busy() || attempt == kOpenBusyAttempts) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    }
  }
  set_file_options(conn);
  set_connection_options(conn);
  return conn;
}

Connection open_memory() {
  // Named and shared-cache, so `open_like` can reach the same store; the
  // unique name keeps every call its own database, gone with its last connection.
  std::string uri(kMemoryUriPrefix);
  uri.append(generate_uuid()).append(kMemoryUriSuffix);
  Connection conn = Connection::open(uri, kOpenFlags);
  init_schema(conn);
  set_connection_options(conn);
  return conn;
}

Connection open_like(const Connection& conn) {
  std::string name = conn.filename();
  if (!name.empty()) {
    Connection sibling = open_db(name, conn.vfs());
    sibling.set_clock(conn.shared_clock());
    return sibling;
  }
  const std::string& uri = conn.opened_as();
  if (!uri.starts_with(kMemoryUriPrefix) || !uri.ends_with(kMemoryUriSuffix)) return open_memory();
  Connection sibling = Connection::open(uri, kOpenFlags);
  set_connection_options(sibling);
  sibling.set_clock(conn.shared_clock());
  return sibling;
}

}  // namespace tamsu::session

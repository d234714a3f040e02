/*
 * Checks how a session database is opened, created and migrated to schema version 10. Most tests
 * use a real file in a temporary folder: build writes an older layout over a raw connection,
 * open_db upgrades it, and queries inspect the result. Others cover file modes, the write-ahead
 * log, locking between connections and processes, and in-memory stores. The old layouts are
 * cumulative scripts, so they must be run in version order.
 */
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "db_helpers.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/testing/forked.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::session {
namespace {

using sqlite::Connection;
using ::tamsu::testing::TempDir;
using testing::column_names;
using testing::has_object;
using testing::query_int;
using testing::query_text;

// Connections opened directly with these flags bypass open_db, so they show or prepare a file
// without migrating it.
constexpr int kRawFlags = 0x00000002 | 0x00000004;  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE

// Tables as an older program left them, written here independently of the migration.
const char* kVersion1 =
    "CREATE TABLE entries (session_id TEXT NOT NULL, seq INTEGER NOT NULL, entry_id TEXT NOT NULL,"
    " parent_id TEXT, type TEXT NOT NULL, timestamp TEXT NOT NULL, payload TEXT NOT NULL,"
    " PRIMARY KEY (session_id, seq));"
    "CREATE UNIQUE INDEX idx_entry_id ON entries(session_id, entry_id);"
    "CREATE INDEX idx_entry_parent ON entries(session_id, parent_id);"
    "CREATE TABLE sessions (session_id TEXT PRIMARY KEY, cwd TEXT NOT NULL, created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL, name TEXT, leaf_id TEXT, entry_count INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX idx_sessions_cwd ON sessions(cwd);"
    "CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
    "INSERT INTO schema_version VALUES (1, '2024-01-01 00:00:00');";
// Runs on top of kVersion1, whose sessions table it alters, and records versions 2 to 4. The 'x'
// dates are fillers; the version numbers are what the tests go by.
const char* kTo4 =
    "ALTER TABLE sessions ADD COLUMN parent_session_id TEXT;"
    "ALTER TABLE sessions ADD COLUMN session_scope TEXT NOT NULL DEFAULT 'chat';"
    "ALTER TABLE sessions ADD COLUMN project_root TEXT;"
    "CREATE TABLE projects (project_id TEXT PRIMARY KEY, root TEXT NOT NULL UNIQUE, name TEXT,"
    " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, archived_at TEXT);"
    "INSERT INTO schema_version VALUES (2, 'x'), (3, 'x'), (4, 'x');";
// One form of version 5, with the lesson text in the row and an optional artifact_path. It cannot
// be combined with kTo7, which creates the same table in its later form.
const char* kOldLessons =
    "CREATE TABLE reflection_lessons (lesson_id TEXT PRIMARY KEY, scope TEXT NOT NULL, scope_id TEXT NOT NULL,"
    " lesson TEXT NOT NULL, artifact_path TEXT, source TEXT NOT NULL, created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL, archived_at TEXT);"
    "INSERT INTO schema_version VALUES (5, 'x');";
// Continues from kTo4 to version 7: lessons already need an artifact_path and have no text column,
// and tasks are keyed by task_id alone, with no session.
const char* kTo7 =
    "CREATE TABLE reflection_lessons (lesson_id TEXT PRIMARY KEY, scope TEXT NOT NULL, scope_id TEXT NOT NULL,"
    " artifact_path TEXT NOT NULL, source TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,"
    " archived_at TEXT);"
    "CREATE TABLE tasks (task_id TEXT PRIMARY KEY, title TEXT NOT NULL, summary TEXT,"
    " status TEXT NOT NULL DEFAULT 'open', involved_participants_json TEXT NOT NULL DEFAULT '[]',"
    " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, closed_at TEXT);"
    "CREATE INDEX idx_tasks_status_updated ON tasks(status, updated_at DESC);"
    "INSERT INTO schema_version VALUES (5, 'x'), (6, 'x'), (7, 'x');";
// Gives tasks a session and a parent. The index from kTo7 follows the renamed table and goes away
// with the drop, so a file built this way has no idx_tasks_status_updated. No rows are copied, as
// the scripts put none there.
const char* kTo9 =
    "ALTER TABLE tasks RENAME TO tasks_old;"
    "CREATE TABLE tasks (session_id TEXT NOT NULL, task_id TEXT NOT NULL, parent_task_id TEXT,"
    " title TEXT NOT NULL, summary TEXT, status TEXT NOT NULL DEFAULT 'open',"
    " involved_participants_json TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL, closed_at TEXT, PRIMARY KEY (session_id, task_id));"
    "DROP TABLE tasks_old;"
    "ALTER TABLE sessions ADD COLUMN parent_session_message_id TEXT;"
    "INSERT INTO schema_version VALUES (8, 'x'), (9, 'x');";

// Runs the scripts in the order given and closes the connection on return, so the file is free by
// the time a test calls open_db on it.
void build(const std::filesystem::path& path, std::initializer_list<const char*> scripts) {
  Connection raw = Connection::open(path.string(), kRawFlags);
  for (const char* sql : scripts) raw.exec(sql);
}

// Order matters. Columns added by ALTER TABLE come after the original ones, in the order of the
// steps, and both a new file and one upgraded from version 1 must end with this same list.
const std::vector<std::string> kSessionColumns = {"session_id",
                                                  "cwd",
                                                  "created_at",
                                                  "updated_at",
                                                  "name",
                                                  "leaf_id",
                                                  "entry_count",
                                                  "parent_session_id",
                                                  "session_scope",
                                                  "project_root",
                                                  "parent_session_message_id",
                                                  "title_source",
                                                  "title_revision",
                                                  "title_policy_version",
                                                  "title_generated_from_entry_id",
                                                  "title_updated_at"};

TEST(OpenDb, NewFileInMissingFolderReachesCurrentVersion) {
  TempDir dir;
  auto path = dir / "a/b/sessions.db";
  Connection conn = open_db(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(get_version(conn), 10);
  // A new file goes through the same history as an old one: it has ten version rows starting at 1,
  // not just a row for the latest.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM schema_version"), 10);
  EXPECT_EQ(query_int(conn, "SELECT MIN(version) FROM schema_version"), 1);
  EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(column_names(conn, "sessions"), kSessionColumns);
  EXPECT_EQ(column_names(conn, "tasks"),
            (std::vector<std::string>{"session_id", "task_id", "parent_task_id", "title", "summary", "status",
                                      "involved_participants_json", "created_at", "updated_at", "closed_at"}));
  for (const char* index :
       {"idx_entry_id", "idx_entry_parent", "idx_sessions_cwd", "idx_sessions_parent_session", "idx_sessions_scope",
        "idx_sessions_project_root", "idx_projects_root", "idx_projects_archived_at", "idx_reflection_lessons_scope",
        "idx_reflection_lessons_updated_at", "idx_tasks_status_updated", "idx_tasks_session_status_updated",
        "idx_tasks_session_parent"}) {
    EXPECT_TRUE(has_object(conn, "index", index)) << index;
  }
  // GLOB yields 1 on a match. The two literals join into one pattern for a time such as 2025-01-31
  // 08:00:00, with a space between date and time and no zone.
  EXPECT_EQ(query_int(conn,
                      "SELECT applied_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                      "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM schema_version WHERE version = 10"),
            1);
}

// The store holds every conversation: what opening it creates is the owner's
// only, whatever the umask; what exists keeps the mode the user gave it.
TEST(OpenDb, NewFoldersAndDatabaseFilesAreTheOwnersOnlyAndExistingOnesKeepTheirMode) {
  // Under a mask of 022, ordinary creation would give 0755 for the folder and 0644 for the files,
  // so the narrower modes below have to be asked for by open_db itself.
  TempDir dir;
  ::tamsu::testing::ScopedUmask umask(022);
  auto path = dir / "root/sessions.db";
  {
    Connection conn = open_db(path);
    // The write makes sure that the -wal and -shm files exist. Their modes are checked inside this
    // block, while the connection is still open.
    conn.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    for (const char* name : {"sessions.db", "sessions.db-wal", "sessions.db-shm"}) {
      EXPECT_EQ(::tamsu::testing::mode_of(dir / "root" / name), 0600u) << name;
    }
  }
  EXPECT_EQ(::tamsu::testing::mode_of(dir / "root"), 0700u);

  auto shared = dir / "shared.db";
  { Connection first = open_db(shared); }
  ::chmod(shared.c_str(), 0640);
  Connection again = open_db(shared);
  again.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  EXPECT_EQ(::tamsu::testing::mode_of(shared), 0640u);
  // The log holds committed rows as well, so its mode has to agree with the one chosen for the
  // database: a group member who may read one needs the other.
  EXPECT_EQ(::tamsu::testing::mode_of(dir / "shared.db-wal"), 0640u);
}

// Closing does not checkpoint (that would cost syncs on every short run): the
// committed rows wait in the -wal file, which the next open reads back; a
// commit that takes the file past its bound copies it into the database, so
// it stays small however many commits come.
TEST(OpenDb, CommittedRowsStayInTheWalAcrossClosesAndTheWalStaysBounded) {
  TempDir dir;
  auto path = dir / "sessions.db";
  auto wal = dir / "sessions.db-wal";
  {
    Connection conn = open_db(path);
    conn.exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('kept');");
  }
  // SQLite normally copies the log into the database and deletes it when the last connection
  // closes. That the file is still here, and not empty, shows that open_db has turned this off.
  ASSERT_TRUE(std::filesystem::exists(wal));
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  {
    Connection conn = open_db(path);
    EXPECT_EQ(query_text(conn, "SELECT x FROM t"), "kept");
  }

  // Each commit syncs the WAL, so the commits are few and large: ten rows
  // of two pages or more each.
  std::uintmax_t largest = 0;
  // Each run opens and closes the file anew, so the bound has to hold across connections and not
  // just within one.
  for (int run = 0; run < 10; ++run) {
    Connection conn = open_db(path);
    for (int i = 0; i < 5; ++i) {
      // The recursive query counts from 1 to 10 to produce ten rows. Each value is 6000
      // characters, the hex form of 3000 random bytes, and so does not fit in one 4096-byte page.
      conn.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)"
          " INSERT INTO t SELECT hex(randomblob(3000)) FROM n;");
      // Measured after each commit, as it is the peak that must stay within the bound, not the
      // size at the end.
      largest = std::max(largest, std::filesystem::file_size(wal));
    }
  }
  Connection conn = open_db(path);
  // One row from the first block plus 10 runs of 5 commits of 10 rows makes 501. As for the size,
  // a WAL frame is a page plus a 24-byte header: 1000 pages left to pile up would take over 4.1
  // million bytes, while the limit below is 2 × 256 × 4120 = 2,109,440.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 1 + 10 * 5 * 10);
  // 50 commits of twenty pages or more each, against a bound of 256 pages.
  EXPECT_LT(largest, 2u * 256u * (4096u + 24u));
}

TEST(OpenDb, UpToDateFileOpensWithoutTakingTheWriteLock) {
  TempDir dir;
  auto path = dir / "sessions.db";
  { Connection first = open_db(path); }
  // Another connection holds the write lock; a migration attempt would wait 5 s and fail.
  Connection holder = open_db(path);
  // Takes the write lock at once, without waiting for a first write. Readers are not blocked in
  // WAL mode, so an open that only reads the version can still succeed.
  holder.exec("BEGIN IMMEDIATE;");
  auto start = std::chrono::steady_clock::now();
  Connection again = open_db(path);
  // Two seconds lies well between an open that needs no lock and the five-second wait of one that
  // asks for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(get_version(again), 10);
  holder.exec("ROLLBACK;");
}

TEST(OpenDb, LaterVersionIsLeftAlone) {
  TempDir dir;
  auto path = dir / "sessions.db";
  // Only the version table exists, so a step that ran by mistake would leave a trace: a sessions
  // table or a further version row.
  build(path, {"CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
               "INSERT INTO schema_version VALUES (11, 'future');"});
  Connection conn = open_db(path);
  EXPECT_EQ(get_version(conn), 11);
  EXPECT_FALSE(has_object(conn, "table", "sessions"));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM schema_version"), 1);
}

TEST(Migration, FromVersion1KeepsRowsAndAddsColumns) {
  TempDir dir;
  auto path = dir / "sessions.db";
  // One named session with one entry is enough to see both that rows survive and that the added
  // columns are filled in.
  build(path, {kVersion1,
               "INSERT INTO sessions (session_id, cwd, created_at, updated_at, name, leaf_id, entry_count)"
               " VALUES ('s1', '/w', '2024-01-01T00:00:00+00:00', '2024-01-02T00:00:00+00:00', 'Trip plan', 'e1', 1);"
               "INSERT INTO entries VALUES ('s1', 1, 'e1', NULL, 'custom', 't', '{}');"});
  Connection conn = open_db(path);
  EXPECT_EQ(get_version(conn), 10);
  EXPECT_EQ(column_names(conn, "sessions"), kSessionColumns);
  EXPECT_EQ(query_text(conn, "SELECT session_scope FROM sessions"), "chat");
  // A session that already had a real name counts as legacy, and its title time is taken from
  // updated_at rather than from the moment of the migration.
  EXPECT_EQ(query_text(conn, "SELECT title_source FROM sessions"), "legacy");
  EXPECT_EQ(query_text(conn, "SELECT title_updated_at FROM sessions"), "2024-01-02T00:00:00+00:00");
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM entries"), 1);
  EXPECT_TRUE(has_object(conn, "table", "reflection_lessons"));
  // Versions 2 to 10 make nine new rows; the row for version 1 was written by the script.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM schema_version WHERE version BETWEEN 2 AND 10"), 9);
}

TEST(Migration, Version5LessonsKeepOnlyRowsWithAnArtifactPath) {
  TempDir dir;
  auto path = dir / "sessions.db";
  // The three rows differ in artifact_path: l1 has one, l2 has an empty string and l3 has NULL.
  // Only l1 may survive, so empty is treated like missing.
  build(path,
        {kVersion1, kTo4, kOldLessons,
         "INSERT INTO reflection_lessons VALUES ('l1', 'project', 'p', 'text', '/x/l1.md', 'manual', 'c', 'u', NULL),"
         " ('l2', 'project', 'p', 'text', '', 'manual', 'c', 'u', NULL),"
         " ('l3', 'project', 'p', 'text', NULL, 'manual', 'c', 'u', 'a');",
         // The older layout already had the indexes; they travel with the renamed table.
         "CREATE INDEX idx_reflection_lessons_scope ON reflection_lessons(scope, scope_id, archived_at);"
         "CREATE INDEX idx_reflection_lessons_updated_at ON reflection_lessons(updated_at);"});
  Connection conn = open_db(path);
  // The index names are still taken while the old table exists under its new name. Checking
  // tbl_name shows that the indexes ended up on the final table and were not lost with the old
  // one.
  for (const char* index : {"idx_reflection_lessons_scope", "idx_reflection_lessons_updated_at"}) {
    auto st = conn.prepare("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?1");
    st.bind(1, index);
    ASSERT_TRUE(st.step()) << index;
    EXPECT_EQ(st.text(0), "reflection_lessons") << index;
  }
  EXPECT_EQ(column_names(conn, "reflection_lessons"),
            (std::vector<std::string>{"lesson_id", "scope", "scope_id", "artifact_path", "source", "created_at",
                                      "updated_at", "archived_at"}));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM reflection_lessons"), 1);
  EXPECT_EQ(query_text(conn, "SELECT artifact_path FROM reflection_lessons"), "/x/l1.md");
  EXPECT_FALSE(has_object(conn, "table", "reflection_lessons_prompt_lessons_v5"));
}

TEST(Migration, Version5LessonsWithoutArtifactPathAreDiscarded) {
  TempDir dir;
  auto path = dir / "sessions.db";
  // Here the table has no artifact_path column at all, so there is nothing to copy by. The upgrade
  // has to notice this instead of failing on a query for the column.
  build(path, {kVersion1, kTo4,
               "CREATE TABLE reflection_lessons (lesson_id TEXT PRIMARY KEY, scope TEXT, scope_id TEXT, lesson TEXT,"
               " source TEXT, created_at TEXT, updated_at TEXT, archived_at TEXT);"
               "INSERT INTO reflection_lessons VALUES ('l1', 'project', 'p', 'text', 'manual', 'c', 'u', NULL);"
               "INSERT INTO schema_version VALUES (5, 'x');"});
  Connection conn = open_db(path);
  // The one lesson is gone, but the table itself must exist again, now in the new layout and with
  // its index.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM reflection_lessons"), 0);
  EXPECT_TRUE(has_object(conn, "index", "idx_reflection_lessons_scope"));
}

TEST(Migration, FailedStepLeavesTheFileAtItsVersion) {
  TempDir dir;
  auto path = dir / "sessions.db";
  // `lesson` and `artifact_path` but no `source`: the copy of step 6 fails.
  build(path, {kVersion1, kTo4,
               "CREATE TABLE reflection_lessons (lesson_id TEXT PRIMARY KEY, scope TEXT, scope_id TEXT, lesson TEXT,"
               " artifact_path TEXT, created_at TEXT, updated_at TEXT, archived_at TEXT);"
               "INSERT INTO reflection_lessons VALUES ('l1', 'project', 'p', 'text', '/a', 'c', 'u', NULL);"
               "INSERT INTO schema_version VALUES (5, 'x');"});
  // The steps that ran before the error must be undone along with the failing one, which the
  // checks below confirm from the file.
  EXPECT_THROW(open_db(path), sqlite::Error);
  // Opened raw, because open_db would try the same migration and throw again.
  Connection raw = Connection::open(path.string(), kRawFlags);
  EXPECT_EQ(get_version(raw), 5);
  // Column 3 tells the layouts apart: the old table has lesson there, the new one artifact_path.
  EXPECT_EQ(column_names(raw, "reflection_lessons")[3], "lesson");
  EXPECT_FALSE(has_object(raw, "table", "tasks"));
  EXPECT_FALSE(has_object(raw, "table", "reflection_lessons_prompt_lessons_v5"));
}

TEST(Migration, Version7TasksMoveToTheEmptySession) {
  TempDir dir;
  auto path = dir / "sessions.db";
  // One closed task with its optional time and one open task with NULL there, so both kinds of
  // value have to be carried over.
  build(path, {kVersion1, kTo4, kTo7,
               "INSERT INTO tasks VALUES ('t1', 'Write', NULL, 'closed', '[\"a\"]', 'c1', 'u1', 'x1'),"
               " ('t2', 'Read', 'sum', 'open', '[]', 'c2', 'u2', NULL);"});
  Connection conn = open_db(path);
  // Old tasks belonged to no session, so they get the empty string as their session_id, which is
  // part of the new key, and no parent.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM tasks WHERE session_id = '' AND parent_task_id IS NULL"), 2);
  // Joins three columns into one text, closed + u1 + x1. A NULL in any of them would make the
  // whole result NULL, so one comparison covers all three.
  EXPECT_EQ(query_text(conn, "SELECT status || updated_at || closed_at FROM tasks WHERE task_id = 't1'"), "closedu1x1");
  EXPECT_FALSE(has_object(conn, "table", "tasks_v7_legacy"));
  // The old index goes with the old table when that is dropped, so it has to be created again for
  // the new one.
  EXPECT_TRUE(has_object(conn, "index", "idx_tasks_status_updated"));
  EXPECT_TRUE(has_object(conn, "index", "idx_tasks_session_parent"));
}

TEST(Migration, Version9TitleBackfill) {
  TempDir dir;
  auto path = dir / "sessions.db";
  build(path, {kVersion1, kTo4, kTo7, kTo9});
  struct Case {
    const char* id;
    const char* name;  // nullptr: NULL
    // True when the migration should treat the name as no real title and clear it.
    bool placeholder;
  };
  // Near misses sit beside matches to pin the edges: "Session abcdef12" repeats the start of its
  // own id and is cleared, while "session abcdef99" in lower case is kept, and "Test Reply 15" is
  // cleared but "test reply 15x" is not. The name may also equal the id, be only digits, or be
  // blank.
  const Case cases[] = {
      {"s-hello", "  Hello  ", true},
      {"s-trip", "Trip plan", false},
      {"s-digits", "12345", true},
      {"abcdef12-3456", "Session abcdef12", true},
      {"abcdef99-3456", "session abcdef99", false},
      {"s-prefix", "SESSION:foo", true},
      {"s-uuid", "0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"s-own", "s-own", true},
      {"s-mention", "@ Tamsu", true},
      {"s-reply", "Test Reply 15", true},
      {"s-reply-x", "test reply 15x", false},
      {"s-cjk", "你好", true},
      {"s-null", nullptr, true},
      {"s-blank", "   ", true},
      {"s-howareyou", "How are you", true},
      {"s-real", "Refactor the parser", false},
  };
  {
    // The inner block closes this connection before open_db migrates the file.
    Connection raw = Connection::open(path.string(), kRawFlags);
    for (const auto& c : cases) {
      auto st = raw.prepare(
          "INSERT INTO sessions (session_id, cwd, created_at, updated_at, name) VALUES (?1, '/w', 'c', ?2, ?3)");
      // updated_at is made from the id, so each row has its own value and a time copied from
      // another row would be noticed.
      st.bind(1, c.id).bind(2, std::string("u-") + c.id);
      // A null name is bound as SQL NULL through nullopt, so no null character pointer is passed
      // as text.
      if (c.name) {
        st.bind(3, c.name);
      } else {
        st.bind(3, std::nullopt);
      }
      st.run();
    }
  }
  Connection conn = open_db(path);
  for (const auto& c : cases) {
    auto st =
        conn.prepare("SELECT name, title_source, title_revision, title_updated_at FROM sessions WHERE session_id = ?1");
    st.bind(1, c.id);
    ASSERT_TRUE(st.step());
    // A cleared title looks as if it had never been set: no name, revision 0 and no time. A kept
    // one counts as one revision, dated by the row's own updated_at.
    if (c.placeholder) {
      EXPECT_TRUE(st.is_null(0)) << c.id;
      EXPECT_EQ(st.text(1), "placeholder") << c.id;
      EXPECT_EQ(st.integer(2), 0) << c.id;
      EXPECT_TRUE(st.is_null(3)) << c.id;
    } else {
      EXPECT_EQ(st.text(0), c.name) << c.id;
      EXPECT_EQ(st.text(1), "legacy") << c.id;
      EXPECT_EQ(st.integer(2), 1) << c.id;
      EXPECT_EQ(st.text(3), std::string("u-") + c.id) << c.id;
    }
  }
}

TEST(OpenDb, TwoProcessesMigrateAnOldFileOnce) {
  TempDir dir;
  auto path = dir / "sessions.db";
  // build closes its connection before the children start; a SQLite connection must not be carried
  // across a fork.
  build(path, {kVersion1});
  // Both children may find version 1. The one that gets the lock second has to see that the work
  // is done, as repeating a step would add a version number that is already a primary key.
  auto failures = ::tamsu::testing::run_in_children(2, [&](int) {
    Connection conn = open_db(path);
    // The throw makes a wrong version count as a failure of the child, which the parent sees in
    // the returned list.
    if (int version = get_version(conn); version != 10) throw std::runtime_error("version " + std::to_string(version));
  });
  EXPECT_THAT(failures, ::testing::IsEmpty());
  Connection conn = open_db(path);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM schema_version"), 10);
}

TEST(OpenMemory, EachCallIsAnIndependentDatabase) {
  Connection a = open_memory();
  Connection b = open_memory();
  EXPECT_EQ(get_version(a), 10);
  // Values are given by position, so this depends on projects having exactly these six columns.
  a.exec("INSERT INTO projects VALUES ('p', '/r', NULL, 'c', 'u', NULL);");
  EXPECT_EQ(query_int(a, "SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(query_int(b, "SELECT COUNT(*) FROM projects"), 0);
  // SQLite reports an empty file name for a database that lives in memory.
  EXPECT_EQ(a.filename(), "");
}

TEST(OpenLike, MemoryStoreIsOpenedAgainNotReplaced) {
  Connection a = open_memory();
  Connection sibling = open_like(a);
  a.exec("INSERT INTO projects VALUES ('p', '/r', NULL, 'c', 'u', NULL);");
  // The row was inserted after the sibling was opened, so seeing it proves that both share one
  // database and that no copy was made.
  EXPECT_EQ(query_int(sibling, "SELECT COUNT(*) FROM projects"), 1);
  // A plain private memory database has nothing to share: a fresh store.
  Connection raw = Connection::open(":memory:", kRawFlags);
  // The result is a usable store at version 10, although the connection it was modelled on has no
  // tables.
  Connection fresh = open_like(raw);
  EXPECT_EQ(get_version(fresh), 10);
}

TEST(GetVersion, ReadsZeroWithoutTable) {
  Connection raw = Connection::open(":memory:", kRawFlags);
  // A missing version table reads as 0 and not as an error, so an empty database counts as lying
  // before the first step.
  EXPECT_EQ(get_version(raw), 0);
}

}  // namespace
}  // namespace tamsu::session

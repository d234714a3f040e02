/*
 * Runs the task and reflection lesson calls on throwaway databases, and checks both the values
 * they return and the raw columns they leave in the tables. Tests that depend on time put a fake
 * clock on the connection and move it by hand, so timestamps can be compared exactly. task()
 * supplies a minimal input for session "s", which a test alters before handing it to upsert_task.
 * Rows that the calls would refuse to write are put in with plain SQL.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_helpers.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tasks.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::session {
namespace {

using testing::query_int;
using testing::query_text;

// Leaves the status, summary and parent at the NewTask defaults, so a test sets just the fields it
// is about. An untouched status is stored as "open".
NewTask task(const std::string& id, const std::string& title) {
  NewTask t;
  t.session_id = "s";
  t.task_id = id;
  t.title = title;
  return t;
}

using ::tamsu::testing::error_of;
using ::tamsu::testing::FakeClock;

TEST(Tasks, UpsertDefaultsAndClosing) {
  auto conn = open_memory();
  // This instant is 2025-03-01T09:15:02 UTC, the created_at text expected further down.
  auto clock = std::make_shared<FakeClock>(core::time::Instant{1'740'820'502, 0});
  conn.set_clock(clock);
  // The blanks around the id and title are trimmed before storing. The second upsert of this same
  // t therefore hits row "t1" again and doesn't add another.
  NewTask t = task(" t1 ", " Write report ");
  t.involved_participants = {"ann", "bo"};
  auto stored = upsert_task(conn, t);
  EXPECT_EQ(stored.task_id, "t1");
  EXPECT_EQ(stored.title, "Write report");
  EXPECT_EQ(stored.status, "open");
  EXPECT_EQ(stored.involved_participants, (std::vector<std::string>{"ann", "bo"}));
  EXPECT_EQ(query_text(conn, "SELECT closed_at FROM tasks"), std::nullopt);

  t.status = "closed";
  t.summary = "sum";
  t.parent_task_id = "p";
  upsert_task(conn, t);
  // Comparing the columns in SQL also catches a closed_at that was left unset, because NULL =
  // updated_at gives NULL and not 1.
  EXPECT_EQ(query_int(conn, "SELECT closed_at = updated_at FROM tasks"), 1);

  clock->advance(std::chrono::minutes(5));
  // An upsert replaces the optional fields and doesn't merge them: this input has no summary or
  // parent, so the stored "sum" and "p" are cleared. Reopening also clears closed_at, while
  // created_at stays at the first insert, five minutes before updated_at.
  NewTask reopen = task("t1", "Write report");
  reopen.status = "open";
  stored = upsert_task(conn, reopen);
  EXPECT_EQ(stored.summary, std::nullopt);
  EXPECT_EQ(stored.parent_task_id, std::nullopt);
  EXPECT_EQ(query_text(conn, "SELECT closed_at FROM tasks"), std::nullopt);
  EXPECT_EQ(query_text(conn, "SELECT created_at FROM tasks"), "2025-03-01T09:15:02+00:00");
  EXPECT_EQ(query_text(conn, "SELECT updated_at FROM tasks"), "2025-03-01T09:20:02+00:00");

  // The fraction is written just when there is one: 09:20:02 had none, and 250 ms later the text
  // reads 09:20:02.250.
  clock->advance(std::chrono::milliseconds(250));
  stored = close_task(conn, "s", "t1");
  EXPECT_EQ(stored.status, "closed");
  EXPECT_EQ(query_text(conn, "SELECT closed_at FROM tasks"), "2025-03-01T09:20:02.250+00:00");
  EXPECT_EQ(query_int(conn, "SELECT closed_at = updated_at FROM tasks"), 1);
}

TEST(Tasks, ValidationAndNotFoundTexts) {
  auto conn = open_memory();
  EXPECT_EQ(error_of([&] { upsert_task(conn, task("t", "   ")); }), "task title cannot be empty");
  EXPECT_EQ(error_of([&] { upsert_task(conn, task("", "x")); }), "task_id cannot be empty");
  NewTask no_session = task("t", "x");
  no_session.session_id = " ";
  EXPECT_EQ(error_of([&] { upsert_task(conn, no_session); }), "session_id cannot be empty");
  // The three refused upserts left no row behind.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM tasks"), 0);
  // The message quotes the session id after trimming, so " s " appears as "s".
  EXPECT_EQ(error_of([&] { close_task(conn, " s ", "t9"); }), "task not found in session s: t9");
  EXPECT_EQ(error_of([&] { search_tasks(conn, "", std::nullopt, std::nullopt, std::nullopt); }),
            "session_id cannot be empty");
  EXPECT_EQ(error_of([&] {
              save_reflection_lesson(conn, {ReflectionScope::Project, "p", "  ", ReflectionSource::Manual});
            }),
            "reflection artifact_path cannot be empty");
  EXPECT_EQ(error_of([&] {
              save_reflection_lesson(conn, {ReflectionScope::Project, "", "/a", ReflectionSource::Manual});
            }),
            "reflection scope_id cannot be empty");
}

TEST(Tasks, DamagedParticipantsReadAsNone) {
  auto conn = open_memory();
  upsert_task(conn, task("t", "x"));
  // Three kinds of damage: text that isn't JSON, JSON that isn't an array, and an array whose
  // elements aren't strings. The task itself must still be readable.
  for (const char* damaged : {"not json", "{\"a\":1}", "[1,2]"}) {
    auto st = conn.prepare("UPDATE tasks SET involved_participants_json = ?1");
    st.bind(1, damaged);
    st.run();
    EXPECT_TRUE(get_task(conn, "s", "t")->involved_participants.empty()) << damaged;
  }
}

TEST(SearchTasks, MatchesPlainTextWithCaseFolded) {
  auto conn = open_memory();
  upsert_task(conn, task("t1", "Send REPORT 12"));
  // Here as a decoy: if `_` worked as a wildcard, "rep_rt" would match both this title and
  // "REPORT".
  upsert_task(conn, task("t2", "repart"));
  upsert_task(conn, task("t3", "100% done"));
  upsert_task(conn, task("t4", "ärger mit dem Server"));
  NewTask with_summary = task("t5", "other");
  with_summary.summary = "Contains Report too";
  with_summary.status = "closed";
  upsert_task(conn, with_summary);

  // Sorts the ids so that these checks don't depend on the order in which the search returns its
  // rows.
  auto found = [&](std::optional<std::string_view> q, std::optional<std::string_view> status = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& t : search_tasks(conn, "s", q, status, std::nullopt)) out.push_back(t.task_id);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Ids = std::vector<std::string>;
  // t1 matches through its title and t5 through its summary.
  EXPECT_EQ(found("Report"), (Ids{"t1", "t5"}));
  EXPECT_EQ(found("rep_rt"), Ids{});  // `_` is a character, not a wildcard
  EXPECT_EQ(found("%"), (Ids{"t3"}));
  // SQLite's own LIKE and lower() fold ASCII letters only by default, so matching "Ä" with "ä"
  // needs a function of the store's own.
  EXPECT_EQ(found("Ärger"), (Ids{"t4"}));
  EXPECT_EQ(found("SERVER"), (Ids{"t4"}));
  // No title contains "T2"; the match comes from the task id.
  EXPECT_EQ(found("T2"), (Ids{"t2"}));
  EXPECT_EQ(found(std::nullopt).size(), 5u);
  // A blank query filters nothing, just like a missing one. The status, unlike the query, is
  // compared with its case.
  EXPECT_EQ(found("  "), found(std::nullopt));
  EXPECT_EQ(found(std::nullopt, "Closed"), Ids{});
  EXPECT_EQ(found(std::nullopt, "closed"), (Ids{"t5"}));
}

TEST(SearchTasks, RunsWhileAnotherStatementStepsAndOnPlainConnections) {
  auto conn = open_memory();
  upsert_task(conn, task("t1", "Alpha"));
  upsert_task(conn, task("t2", "Beta"));
  // A caller looking up each task of a list while it walks that list.
  auto each = conn.prepare("SELECT title FROM tasks ORDER BY task_id");
  // SQLite answers SQLITE_BUSY when a function is redefined while a statement is running, so a
  // search that registered its function anew on each call would fail inside this loop.
  std::vector<std::size_t> hits;
  while (each.step()) hits.push_back(search_tasks(conn, "s", each.text(0), std::nullopt, std::nullopt).size());
  EXPECT_EQ(hits, (std::vector<std::size_t>{1, 1}));

  // A connection opened without the store's opener gets the function on first use.
  auto plain = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  init_schema(plain);
  upsert_task(plain, task("t1", "ÄRGER"));
  EXPECT_EQ(search_tasks(plain, "s", "ärger", std::nullopt, std::nullopt).size(), 1u);
}

TEST(SearchTasks, ParentFilterOrderAndLimit) {
  auto conn = open_memory();
  auto clock = std::make_shared<FakeClock>();
  conn.set_clock(clock);
  // Odd numbers get the parent, which makes 75 of the 150. The clock moves 7 ms after each insert,
  // so no two tasks share an updated_at and the order is fully determined.
  for (int i = 0; i < 150; ++i) {
    NewTask t = task("t" + std::to_string(i), "task");
    if (i % 2) t.parent_task_id = "parent";
    upsert_task(conn, t);
    clock->advance(std::chrono::milliseconds(7));
  }
  auto all = search_tasks(conn, "s", std::nullopt, std::nullopt, std::nullopt);
  // Without a limit the search stops at 100 rows, which are t149 down to t50.
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().task_id, "t149");  // the latest change first
  EXPECT_EQ(all.back().task_id, "t50");
  auto updated = [&](const std::string& id) {
    auto st = conn.prepare("SELECT updated_at FROM tasks WHERE task_id = ?1");
    st.bind(1, id);
    st.step();
    return st.text(0);
  };
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(updated(all[i - 1].task_id), updated(all[i].task_id));
  EXPECT_EQ(search_tasks(conn, "s", std::nullopt, std::nullopt, "parent").size(), 75u);
}

TEST(Tasks, CarriedOverTasksWithEmptySession) {
  auto conn = open_memory();
  // Plain SQL is needed here because upsert_task refuses an empty session id. Such a row can still
  // be read, but close_task rejects it. The times 'c' and 'u' show that reading doesn't depend on
  // valid timestamps.
  conn.exec(
      "INSERT INTO tasks (session_id, task_id, title, created_at, updated_at) VALUES ('', 'old', 'Legacy', 'c', 'u');");
  EXPECT_TRUE(get_task(conn, "", "old"));
  EXPECT_THROW(close_task(conn, "", "old"), StoreError);
}

TEST(ReflectionLessons, SaveStoresOneRow) {
  auto conn = open_memory();
  std::string id = save_reflection_lesson(
      conn, {ReflectionScope::Group, " g1 ", " /lessons/a.md ", ReflectionSource::RepeatedFailure});
  // The length of a UUID in text form: 32 hex digits and 4 dashes.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(
      query_text(conn,
                 "SELECT scope || '|' || scope_id || '|' || artifact_path || '|' || source FROM reflection_lessons"),
      "group|g1|/lessons/a.md|repeated_failure");
  EXPECT_EQ(query_int(conn, "SELECT created_at = updated_at AND archived_at IS NULL FROM reflection_lessons"), 1);
  EXPECT_NE(save_reflection_lesson(conn, {ReflectionScope::Group, "g1", "/b", ReflectionSource::Manual}), id);
}

}  // namespace
}  // namespace tamsu::session

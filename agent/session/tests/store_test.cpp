/*
 * Exercises the session store end to end against real SQLite databases, in memory or in a
 * temporary directory. Tests typically create a session row, change it through the store
 * functions, then read it back to compare the row with the entries stored under it. The central
 * rule is that an append stores the entry and moves the session's leaf, count and update time
 * together, whether writers are connections, threads or processes. Later tests cover listing
 * order, timestamps driven by a fake clock, which title source may replace which, and projects
 * keyed by their root path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "db_helpers.hpp"
#include "entry_builders.hpp"
#include "tamsu/session/rows_by_id.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/forked.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::session {
namespace {

using ::tamsu::testing::FakeClock;
using ::tamsu::testing::TempDir;

using namespace testing;

// The append returns the entry's position in its session, counted from 1. The session's update
// time is taken from the appended entry's own timestamp, so after entries at 5 and 6 it must equal
// the formatted form of 6, not the time of the call.
TEST(AppendEntry, FirstAppendMovesLeafTimeAndCount) {
  auto conn = open_memory();
  create_session_with_id(conn, "s", "/w");
  auto entry = user("e1", std::nullopt, "hi", 5);
  EXPECT_EQ(append_entry(conn, "s", entry), 1);
  EXPECT_EQ(append_entry(conn, "s", user("e2", "e1", "again", 6)), 2);
  auto row = get_session(conn, "s");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->leaf_id, "e2");
  EXPECT_EQ(row->entry_count, 2);
  EXPECT_EQ(row->updated_at, core::time::format_rfc3339_offset(at(6)));

  auto stored = get_entry(conn, "s", "e1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->seq, 1);
  EXPECT_EQ(stored->parent_id, std::nullopt);
  EXPECT_EQ(stored->type, "message");
  EXPECT_EQ(stored->timestamp, core::time::format_rfc3339_offset(at(5)));
  EXPECT_EQ(stored->payload, to_json_text(entry));
  EXPECT_EQ(parse_entry(*stored), entry);
  EXPECT_EQ(get_entry(conn, "s", "nope"), std::nullopt);
}

// Appending does not require a session row. The entry is stored at position 1 and remains
// readable, but no row is created for it, so there is no leaf or count to look at afterwards.
TEST(AppendEntry, SessionWithoutRowStillStoresTheEntry) {
  auto conn = open_memory();
  EXPECT_EQ(append_entry(conn, "ghost", user("a", std::nullopt, "x")), 1);
  EXPECT_EQ(get_entries(conn, "ghost").size(), 1u);
  EXPECT_EQ(get_session(conn, "ghost"), std::nullopt);
}

// The second append reuses id "a" within the same session and must undo everything. The count
// stays at 1, and the connection is left outside any transaction, since one left open would get in
// the way of later writes.
TEST(AppendEntry, DuplicateIdFailsAndLeavesNothingBehind) {
  auto conn = open_memory();
  create_session_with_id(conn, "s", "/w");
  append_entry(conn, "s", user("a", std::nullopt, "x"));
  EXPECT_THROW(append_entry(conn, "s", user("a", "a", "y")), sqlite::Error);
  EXPECT_EQ(get_entries(conn, "s").size(), 1u);
  EXPECT_EQ(get_session(conn, "s")->entry_count, 1);
  EXPECT_FALSE(conn.in_transaction());
}

// Writers in other processes append to one session at the same time: every
// entry is kept, positions run without gaps and the count matches.
TEST(AppendEntry, ConcurrentWritersInTwoProcessesLoseNothing) {
  TempDir dir;
  auto path = dir / "sessions.db";
  {
    // The inner scope closes this connection before the children are started. A SQLite connection
    // must not be carried across a fork, which is also why each child opens its own.
    auto conn = open_db(path);
    create_session_with_id(conn, "s", "/w");
  }
  constexpr int kWriters = 3;
  constexpr int kEach = 150;
  auto failures = ::tamsu::testing::run_in_children(kWriters, [&](int w) {
    auto conn = open_db(path);
    for (int i = 0; i < kEach; ++i) {
      std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
      append_entry(conn, "s", user(id, std::nullopt, id));
    }
  });
  EXPECT_THAT(failures, ::testing::IsEmpty());
  auto conn = open_db(path);
  auto rows = get_entries(conn, "s");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kWriters * kEach));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // With 3 writers of 150 entries each, the rows must carry positions 1 to 450 in the order they
    // are returned. Two writers given the same position, or a position used up by a failed append,
    // would break this equality.
    EXPECT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1));
    ids.insert(rows[i].entry_id);
  }
  // The ids are collected in a set, so equal sizes show that no entry was returned twice. Together
  // with the row count this accounts for every writer's entries, however the writers interleaved.
  EXPECT_EQ(ids.size(), rows.size());
  auto session = get_session(conn, "s");
  EXPECT_EQ(session->entry_count, kWriters * kEach);
  EXPECT_EQ(session->leaf_id, rows.back().entry_id);
}

// A writer killed in the middle of its appends: every entry that is stored is
// counted, and the leaf names the last one.
TEST(AppendEntry, WriterKilledMidwayLeavesRowAndEntriesConsistent) {
  TempDir dir;
  auto path = dir / "sessions.db";
  {
    auto conn = open_db(path);
    create_session_with_id(conn, "s", "/w");
  }
  pid_t pid = ::tamsu::testing::fork_child([&] {
    auto conn = open_db(path);
    // The loop has no end, so the child is still appending when the signal arrives. The
    // 2000-character text makes each write larger than a minimal entry.
    for (int i = 0;; ++i) append_entry(conn, "s", user("k" + std::to_string(i), std::nullopt, std::string(2000, 'x')));
  });
  ASSERT_GE(pid, 0);
  auto conn = open_db(path);
  // Waits until at least 20 entries are visible, polling every 10 ms for up to 500 tries, about 5
  // seconds of sleep. Killing earlier could leave too few rows to check; the bound keeps a stuck
  // child from hanging the test.
  for (int tries = 0; tries < 500 && testing::query_int(conn, "SELECT COUNT(*) FROM entries") < 20; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  // The helper reports death by signal as 128 plus the signal number, so 137 here. Waiting also
  // makes sure the child is gone before the database is opened again, so the rows and the count
  // cannot change between the reads.
  ASSERT_EQ(::tamsu::testing::wait_exit(pid), 128 + SIGKILL);

  auto reopened = open_db(path);
  auto rows = get_entries(reopened, "s");
  ASSERT_GE(rows.size(), 20u);
  auto session = get_session(reopened, "s");
  EXPECT_EQ(session->entry_count, static_cast<std::int64_t>(rows.size()));
  EXPECT_EQ(session->leaf_id, rows.back().entry_id);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1));
}

// Each thread uses only its own connection, so the two meet at the database file rather than in a
// shared object. The interleaving is not fixed, hence only the totals are checked: 200 entries
// stored and 200 counted.
TEST(AppendEntry, TwoConnectionsInOneProcessAlternate) {
  TempDir dir;
  auto a = open_db(dir / "sessions.db");
  auto b = open_db(dir / "sessions.db");
  create_session_with_id(a, "s", "/w");
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) append_entry(b, "s", user("b" + std::to_string(i), std::nullopt, "b"));
  });
  for (int i = 0; i < 100; ++i) append_entry(a, "s", user("a" + std::to_string(i), std::nullopt, "a"));
  other.join();
  EXPECT_EQ(get_entries(a, "s").size(), 200u);
  EXPECT_EQ(get_session(a, "s")->entry_count, 200);
}

// Builds an entry whose parent is supplied by the caller. The append-at-leaf tests call it from
// their callback, which receives the stored leaf, or nullopt when the session has no entry yet.
SessionEntry user_at(std::string id, std::optional<EntryId> parent) {
  auto entry = user(std::move(id), std::nullopt, "x");
  entry.base().parent_id = std::move(parent);
  return entry;
}

// The caller does not choose the parent: the callback is given the current leaf and builds the
// entry from it. Reading the leaf and storing the entry must act as one step, because two writers
// that saw the same leaf would both attach to it and fork the chain.
TEST(AppendEntryAtLeaf, ChainsEntriesOfTwoConnectionsUnderTheStoredLeaf) {
  TempDir dir;
  auto a = open_db(dir / "sessions.db");
  auto b = open_db(dir / "sessions.db");
  create_session_with_id(a, "s", "/w");
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) {
      append_entry_at_leaf(b, "s", [&](std::optional<EntryId> p) { return user_at("b" + std::to_string(i), p); });
    }
  });
  for (int i = 0; i < 50; ++i) {
    append_entry_at_leaf(a, "s", [&](std::optional<EntryId> p) { return user_at("a" + std::to_string(i), p); });
  }
  other.join();
  // One unbroken chain: each entry's parent is the one stored just before it.
  auto rows = get_entries(a, "s");
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[0].parent_id, std::nullopt);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].parent_id, rows[i - 1].entry_id) << i;
}

TEST(AppendEntryAtLeaf, SharedMemoryStoreChainsToo) {
  auto a = open_memory();
  // A plain second in-memory database would be empty and separate. This connection is opened onto
  // the same data as the first, so an append through it must see "e1" as the leaf.
  auto b = open_like(a);
  create_session_with_id(a, "s", "/w");
  append_entry_at_leaf(a, "s", [](std::optional<EntryId> p) { return user_at("e1", p); });
  auto second = append_entry_at_leaf(b, "s", [](std::optional<EntryId> p) { return user_at("e2", p); });
  EXPECT_EQ(second.base().parent_id, EntryId("e1"));
  EXPECT_EQ(get_session(a, "s")->leaf_id, "e2");
}

TEST(AppendEntryAtLeaf, UnreadableLeafFailsTheAppend) {
  auto conn = open_memory();
  create_session_with_id(conn, "s", "/w");
  append_entry(conn, "s", user("e1", std::nullopt, "x"));
  // The row cannot be read: nothing is stored, no new root appears.
  conn.exec("ALTER TABLE sessions RENAME COLUMN leaf_id TO leaf_gone;");
  // Renaming the column makes the leaf query fail while the entries table still works. The failure
  // must not be treated as "no leaf", since that would store "e2" as a second root beside "e1".
  EXPECT_THROW(append_entry_at_leaf(conn, "s", [](std::optional<EntryId> p) { return user_at("e2", p); }),
               sqlite::Error);
  EXPECT_EQ(get_entries(conn, "s").size(), 1u);
}

// A writer that finds the database locked past its busy timeout tries again,
// a bounded number of times, and leaves nothing half-written when it gives up.
TEST(AppendEntry, BusyDatabaseIsRetriedAndThenReported) {
  TempDir dir;
  auto writer = open_db(dir / "sessions.db");
  auto holder = open_db(dir / "sessions.db");
  create_session_with_id(writer, "s", "/w");
  // The short timeout lets a single wait run out at 50 ms while the lock below is held for about
  // 100 ms. The append therefore has to get past at least one expired wait to succeed.
  writer.set_busy_timeout(std::chrono::milliseconds(50));

  holder.exec("BEGIN IMMEDIATE;");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.exec("COMMIT;");
  });
  EXPECT_EQ(append_entry(writer, "s", user("a", std::nullopt, "x")), 1);
  // The join comes before the holder is used again, so the two threads never use that connection
  // at the same moment and its first transaction has ended before the next begins.
  release.join();

  // This time the lock is kept until the writer gives up. The error must still be recognisable as
  // busy, and after the rollback the session must show only entry "a", with "a" as its leaf.
  holder.exec("BEGIN IMMEDIATE;");
  try {
    append_entry(writer, "s", user("b", "a", "y"));
    ADD_FAILURE() << "append went through a held lock";
  } catch (const sqlite::Error& e) {
    EXPECT_TRUE(e.is_busy()) << e.what();
  }
  holder.exec("ROLLBACK;");
  EXPECT_FALSE(writer.in_transaction());
  EXPECT_EQ(get_entries(writer, "s").size(), 1u);
  EXPECT_EQ(get_session(writer, "s")->leaf_id, "a");
}

TEST(Sessions, NewRowDefaultsAndGeneratedIds) {
  auto conn = open_memory();
  std::string id = create_session_with_parent_and_message(conn, "/w", "parent", "msg");
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character text form of a UUID, index 14 is the version digit, after 8 characters, a
  // dash, 4 characters and another dash. A '4' marks a random UUID.
  EXPECT_EQ(id[14], '4');
  auto row = get_session(conn, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->cwd, "/w");
  EXPECT_EQ(row->name, std::nullopt);
  EXPECT_EQ(row->leaf_id, std::nullopt);
  EXPECT_EQ(row->session_scope, "chat");
  EXPECT_EQ(row->title_source, SessionTitleSource::Placeholder);
  EXPECT_EQ(row->title_revision, 0);
  EXPECT_EQ(row->title_policy_version, 1);
  EXPECT_EQ(row->created_at, row->updated_at);
  EXPECT_EQ(row->parent_session_id, "parent");
  EXPECT_EQ(row->parent_session_message_id, "msg");
  EXPECT_TRUE(core::time::parse_rfc3339(row->created_at));
  EXPECT_NE(row->created_at.find("+00:00"), std::string::npos);
  EXPECT_THROW(create_session_with_id(conn, id, "/x"), sqlite::Error);
}

// Both sessions hold an entry with id "1", which shows that entry ids are unique per session and
// that the delete must match on the session as well. Deleting an unknown session is a quiet no-op.
TEST(Sessions, DeleteRemovesOnlyThatSession) {
  auto conn = open_memory();
  create_session_with_id(conn, "a", "/w");
  create_session_with_id(conn, "b", "/w");
  append_entry(conn, "a", user("1", std::nullopt, "x"));
  append_entry(conn, "a", user("2", "1", "x"));
  append_entry(conn, "b", user("1", std::nullopt, "y"));
  delete_session(conn, "a");
  EXPECT_EQ(get_session(conn, "a"), std::nullopt);
  EXPECT_TRUE(get_entries(conn, "a").empty());
  EXPECT_EQ(get_entries(conn, "b").size(), 1u);
  EXPECT_TRUE(get_session(conn, "b"));
  EXPECT_NO_THROW(delete_session(conn, "never"));
}

TEST(Sessions, ManyRowsAreReadAsOneReadsEach) {
  auto conn = open_memory();
  create_session_with_id(conn, "a", "/w");
  create_session_with_id(conn, "b \"quoted\"", "/x");
  set_session_name(conn, "a", "Named");
  create_session_with_id(conn, "c", "/w");
  // The request names "a" twice and includes an unknown id. The result is keyed by id, so the
  // duplicate collapses and the unknown one is simply absent, leaving 2 rows. The id with quotes
  // checks that such characters survive the lookup.
  const auto rows = get_sessions(conn, {"a", "ghost", "b \"quoted\"", "a"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at("a"), *get_session(conn, "a"));
  EXPECT_EQ(rows.at("b \"quoted\""), *get_session(conn, "b \"quoted\""));
  EXPECT_TRUE(get_sessions(conn, {}).empty());
}

TEST(Sessions, ListsRankByLatestMessage) {
  auto conn = open_memory();
  conn.exec(
      "INSERT INTO sessions (session_id, cwd, created_at, updated_at, session_scope) VALUES"
      " ('old-msg', '/w', '2025-01-01', 'u', 'chat'), ('new-msg', '/w', '2025-01-01', 'u', 'chat'),"
      " ('empty', '/w', '2025-01-05', 'u', 'chat'), ('hidden', '/w', '2030-01-01', 'u', 'hidden'),"
      " ('elsewhere', '/x', '2030-01-01', 'u', 'chat');");
  // old-msg has a newer non-message entry after its older message.
  conn.exec(
      "INSERT INTO entries VALUES ('old-msg', 1, 'a', NULL, 'message', '2025-02-01', '{}'),"
      " ('old-msg', 2, 'b', 'a', 'label', '2025-09-01', '{}'),"
      " ('new-msg', 1, 'a', NULL, 'message', '2025-03-01', '{}');");
  std::vector<std::string> order;
  for (const auto& row : list_sessions(conn, "/w")) order.push_back(row.session_id);
  // Messages decide the rank: new-msg has 2025-03-01 and old-msg 2025-02-01, its September label
  // being ignored. A session without messages falls back to its creation time, so empty ranks at
  // 2025-01-05. The hidden session shares the directory but is left out of this list.
  EXPECT_EQ(order, (std::vector<std::string>{"new-msg", "old-msg", "empty"}));
  order.clear();
  for (const auto& row : list_all_sessions(conn)) order.push_back(row.session_id);
  // The full list ignores directory and scope. Two sessions without messages lead it through their
  // 2030 creation time; they tie, so the expected order also pins how that tie comes out.
  EXPECT_EQ(order, (std::vector<std::string>{"hidden", "elsewhere", "new-msg", "old-msg", "empty"}));
  EXPECT_EQ(get_last_entry_timestamp(conn, "old-msg"), "2025-09-01");
  EXPECT_EQ(get_last_message_timestamp(conn, "old-msg"), "2025-02-01");
  EXPECT_EQ(get_last_message_timestamp(conn, "empty"), std::nullopt);
}

TEST(Sessions, StrictRowReadingFailsTheWholeList) {
  auto conn = open_memory();
  create_session_with_id(conn, "a", "/w");
  conn.exec(
      "INSERT INTO sessions (session_id, cwd, created_at, updated_at, name) VALUES ('b', '/w', 'c', 'u', x'41');");
  // The name is stored as a blob, which SQLite keeps as a blob even in a text column. One such row
  // fails the whole list instead of being skipped or converted, while an unknown title source,
  // checked next, is read as Placeholder.
  EXPECT_THROW(list_sessions(conn, "/w"), sqlite::Error);
  conn.exec("UPDATE sessions SET title_source = 'weird' WHERE session_id = 'a';");
  EXPECT_EQ(get_session(conn, "a")->title_source, SessionTitleSource::Placeholder);
}

TEST(Sessions, UpdateScope) {
  auto conn = open_memory();
  // The clock starts at 09:15:02.123 UTC on 2025-03-01. Moving it by 61 seconds gives 09:16:03, so
  // creation and update times can be compared as exact strings.
  auto clock = std::make_shared<FakeClock>(core::time::Instant{1'740'820'502, 123'000'000});
  conn.set_clock(clock);
  create_session_with_id(conn, "s", "/w");
  EXPECT_EQ(get_session(conn, "s")->created_at, "2025-03-01T09:15:02.123+00:00");
  clock->advance(std::chrono::seconds(61));
  update_session_scope(conn, "s", "project", "/p", "/p");
  auto row = get_session(conn, "s");
  EXPECT_EQ(row->session_scope, "project");
  EXPECT_EQ(row->cwd, "/p");
  EXPECT_EQ(row->project_root, "/p");
  EXPECT_EQ(row->created_at, "2025-03-01T09:15:02.123+00:00");
  EXPECT_EQ(row->updated_at, "2025-03-01 09:16:03");  // SQLite's datetime('now') form
  // A second connection stamps with the same clock.
  auto sibling = open_like(conn);
  create_session_with_id(sibling, "t", "/w");
  EXPECT_EQ(get_session(conn, "t")->created_at, "2025-03-01T09:16:03.123+00:00");
  // The session now lives in "/p", but its scope is "project", so the directory list does not show
  // it.
  EXPECT_TRUE(list_sessions(conn, "/p").empty());
  EXPECT_NO_THROW(update_session_scope(conn, "none", "chat", "/w", std::nullopt));
}

struct TitleRow {
  std::optional<std::string> name;
  SessionTitleSource source;
  std::int64_t revision;
};

// The session must exist, because the row is dereferenced without a check.
TitleRow title_of(sqlite::Connection& conn, const std::string& id) {
  auto row = get_session(conn, id);
  return {row->name, row->title_source, row->title_revision};
}

// Automatic titles may be set and then refined once: "First" is revision 1, "Second" is revision
// 2, and "Third" is refused. Repeating the current title also returns false and uses up no
// revision.
TEST(SessionTitles, AutomaticThenManual) {
  auto conn = open_memory();
  create_session_with_id(conn, "s", "/w");
  EXPECT_TRUE(set_auto_session_name(conn, "s", "  First  ", "e1"));
  auto t = title_of(conn, "s");
  EXPECT_EQ(t.name, "First");
  EXPECT_EQ(t.source, SessionTitleSource::Automatic);
  EXPECT_EQ(t.revision, 1);
  EXPECT_EQ(get_session(conn, "s")->title_generated_from_entry_id, "e1");
  EXPECT_EQ(get_session(conn, "s")->title_updated_at, get_session(conn, "s")->updated_at);

  EXPECT_FALSE(set_auto_session_name(conn, "s", "First", std::nullopt));  // unchanged
  EXPECT_TRUE(set_auto_session_name(conn, "s", "Second", std::nullopt));
  EXPECT_EQ(title_of(conn, "s").revision, 2);
  EXPECT_FALSE(set_auto_session_name(conn, "s", "Third", std::nullopt));

  set_session_name(conn, "s", "Mine");
  t = title_of(conn, "s");
  EXPECT_EQ(t.name, "Mine");
  EXPECT_EQ(t.source, SessionTitleSource::Manual);
  // The revision counts changes within one source, so switching from automatic at 2 to manual
  // starts again at 1. From here on automatic and imported titles are refused, and only another
  // manual name replaces it.
  EXPECT_EQ(t.revision, 1);
  EXPECT_FALSE(set_auto_session_name(conn, "s", "Auto", std::nullopt));
  set_session_name(conn, "s", std::nullopt);  // a manual name is not cleared
  EXPECT_EQ(title_of(conn, "s").name, "Mine");
  set_session_name(conn, "s", "Mine 2");
  EXPECT_EQ(title_of(conn, "s").revision, 2);
  EXPECT_FALSE(set_session_title(conn, "s", "Imported", SessionTitleSource::Imported, std::nullopt));
}

TEST(SessionTitles, PlaceholdersAndLegacyTitles) {
  auto conn = open_memory();
  create_session_with_id(conn, "s", "/w");
  // A title of only spaces counts as no title for a manual change, and an unknown session is
  // reported by the same false result rather than by an exception.
  EXPECT_FALSE(set_session_title(conn, "s", "   ", SessionTitleSource::Manual, std::nullopt));
  EXPECT_FALSE(set_session_title(conn, "missing", "x", SessionTitleSource::Manual, std::nullopt));

  // A legacy title that an older automatic scheme produced gives way.
  create_session_with_id(conn, "weak", "/w");
  conn.exec(
      "UPDATE sessions SET name = 'hello there', title_source = 'legacy', title_revision = 1 WHERE session_id = "
      "'weak';");
  EXPECT_TRUE(set_auto_session_name(conn, "weak", "Trip plan", std::nullopt));
  EXPECT_EQ(title_of(conn, "weak").revision, 1);
  conn.exec("UPDATE sessions SET name = 'hello there', title_source = 'legacy' WHERE session_id = 'weak';");
  // Going back to a placeholder clears the name and sets the revision to 0, the same state as a
  // new row. It is allowed here because the legacy title is one of the weak ones.
  EXPECT_TRUE(set_session_title(conn, "weak", std::nullopt, SessionTitleSource::Placeholder, std::nullopt));
  auto t = title_of(conn, "weak");
  EXPECT_EQ(t.name, std::nullopt);
  EXPECT_EQ(t.source, SessionTitleSource::Placeholder);
  EXPECT_EQ(t.revision, 0);

  create_session_with_id(conn, "strong", "/w");
  conn.exec(
      "UPDATE sessions SET name = 'Trip plan', title_source = 'legacy', title_revision = 1 WHERE session_id = "
      "'strong';");
  // "Trip plan" is also marked legacy, yet it resists both automatic titles and clearing, so the
  // text of a legacy title matters and not just its source. Imported and external titles may still
  // replace it, each starting at revision 1.
  EXPECT_FALSE(set_auto_session_name(conn, "strong", "Other", std::nullopt));
  EXPECT_FALSE(set_session_title(conn, "strong", std::nullopt, SessionTitleSource::Placeholder, std::nullopt));
  EXPECT_TRUE(set_session_title(conn, "strong", "Imported", SessionTitleSource::Imported, std::nullopt));
  EXPECT_TRUE(set_session_title(conn, "strong", "External", SessionTitleSource::External, std::nullopt));
  EXPECT_EQ(title_of(conn, "strong").revision, 1);
}

TEST(Projects, UpsertKeepsNameAndUnarchives) {
  auto conn = open_memory();
  auto clock = std::make_shared<FakeClock>(core::time::Instant{1'740'820'502, 0});
  conn.set_clock(clock);
  upsert_project(conn, "p1", "/root", "  Alpha ");
  conn.exec("UPDATE projects SET archived_at = 'x';");  // nothing archives a project yet
  EXPECT_TRUE(list_projects(conn).empty());
  clock->advance(std::chrono::hours(1));
  // The root path identifies the project, so this call updates the existing row and gives it the
  // id "p2". The blank name keeps "Alpha", the creation time stays at 09:15:02, the update time
  // moves to 10:15:02, and the archive mark is cleared.
  upsert_project(conn, "p2", "/root", "  ");
  auto projects = list_projects(conn);
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].project_id, "p2");
  EXPECT_EQ(projects[0].name, "Alpha");
  EXPECT_EQ(projects[0].created_at, "2025-03-01 09:15:02");
  EXPECT_EQ(projects[0].updated_at, "2025-03-01 10:15:02");
  EXPECT_EQ(projects[0].archived_at, std::nullopt);
  upsert_project(conn, "p3", "/other", std::nullopt);
  // A project id may belong to one root only. "p3" is already tied to "/other", so using it for a
  // new root fails instead of moving the project.
  EXPECT_THROW(upsert_project(conn, "p3", "/third", std::nullopt), sqlite::Error);
}

}  // namespace
}  // namespace tamsu::session

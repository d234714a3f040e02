/*
 * Exercises how connections to the canonical session store are handed out: opened by path or from
 * the storage root, parked when dropped, reused, evicted, refused or migrated. The fixture empties
 * the process-wide idle cache before and after a test, so what idle_handles() reports comes from
 * that test alone. Tests take a connection, drop it explicitly or by leaving a scope, then look at
 * the idle list or read the file through another connection. The last ones use racing threads and
 * a forked child to check migration and durability.
 */
#include "tamsu/desktop/canonical_sessions/database.hpp"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "tamsu/testing/forked.hpp"

namespace tamsu::desktop::canonical_sessions {
namespace {

namespace fs = std::filesystem;

class DatabaseTest : public testing_support::StoreTest {
 protected:
  DatabaseTest() { connection_cache::close_idle(); }
  ~DatabaseTest() override {
    // The hook set by one test captures the fixture, so it must be gone before the fixture is,
    // even when no handout ever reached it.
    detail::set_handout_hook({});
    connection_cache::close_idle();
  }

  // For tests where a successful open is only a step on the way; those that expect a failure call
  // open_db_at_path or open_db themselves and inspect the result.
  DatabaseConnection handout(const fs::path& path) {
    auto r = open_db_at_path(path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return std::move(r).value();
  }
  std::int64_t count(DatabaseConnection& conn, const char* sql) { return scalar(conn.get(), sql); }
};

TEST_F(DatabaseTest, FirstHandoutMakesFolderFileAndSchemaAndParksOnDrop) {
  const fs::path nested = dir_.path() / "a" / "b";
  // The test creates neither "a" nor "b", so the open has to make the whole folder chain.
  auto r = open_db_at_path(nested / "x.sqlite3");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::exists(nested / "x.sqlite3"));
  EXPECT_EQ(text(r->get(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(r->get(), "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(scalar(r->get(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(r->get(), "SELECT count(*) FROM local_profile"), 1);
  ASSERT_TRUE(r->key());
  EXPECT_EQ(r->key()->path, fs::canonical(nested / "x.sqlite3").string());
  // Read before the drop, because get() throws afterwards. The pointer is used only as an identity
  // to find in the idle list.
  sqlite3* handle = r->get().handle();
  r->drop();
  EXPECT_EQ(connection_cache::idle_handles(), std::vector<sqlite3*>{handle});
  r->drop();  // a second drop does nothing
  EXPECT_THROW(r->get(), std::logic_error);
}

// The chat store and its journals are the user's alone under a umask of 022, and a store an earlier
// version left 0644 is closed with its journals when it is opened.
TEST_F(DatabaseTest, TheStoreAndItsJournalsAreTheOwnersAloneWhateverTheUmask) {
  // The umask belongs to the whole process, so the old value is kept and put back once the files
  // exist.
  const mode_t before = ::umask(022);
  const auto mode = [](const fs::path& file) {
    return static_cast<unsigned>(fs::status(file).permissions() & fs::perms::all);
  };
  const fs::path made = dir_.path() / "made.sqlite3";
  const fs::path older = dir_.path() / "older.sqlite3";
  {
    // Made with plain SQLite so that none of the store's own permission handling applies; the two
    // checks below confirm the 0644 starting point.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(older.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr,
                 nullptr);
    EXPECT_EQ(mode(older), 0644u);
    EXPECT_EQ(mode(older.string() + "-wal"), 0644u);
    // The raw handle stays open across the handouts: closing the last connection to a WAL database
    // normally checkpoints and deletes the "-wal" file, and there would be no loose journal left
    // to tighten.
    for (const fs::path& path : {made, older}) handout(path);
    sqlite3_close(db);
  }
  ::umask(before);
  for (const fs::path& path : {made, older}) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = path.string() + suffix;
      // A journal may legitimately be absent, so missing files are skipped; the check after the
      // loop makes sure that at least the new store's "-wal" was really examined.
      if (fs::exists(file)) {
        EXPECT_EQ(mode(file), 0600u) << file;
      }
    }
  }
  EXPECT_TRUE(fs::exists(made.string() + "-wal"));
}

TEST_F(DatabaseTest, OpenDbUsesTheStorageRootAndReusesTheNewestMatchingConnection) {
  sqlite3* first = nullptr;
  sqlite3* second = nullptr;
  {
    auto a = open_db();
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->key()->path, fs::canonical(db_path()).string());
    first = a->get().handle();
  }
  {
    auto a = open_db();
    EXPECT_EQ(a->get().handle(), first) << "a sequential handout reuses the parked connection";
    auto b = open_db();
    second = b->get().handle();
    EXPECT_NE(second, first) << "overlapping handouts get two connections";
    // Drops a before the scope ends so that first is parked ahead of second. Left to the
    // destructors, b would go first, being declared later, and the expected order would be
    // reversed.
    a->drop();
  }
  EXPECT_EQ(connection_cache::idle_handles(), (std::vector<sqlite3*>{first, second}));
  auto c = open_db();
  EXPECT_EQ(c->get().handle(), second) << "the newest parked connection goes out first";
}

TEST_F(DatabaseTest, FifthDropEvictsTheOldest) {
  std::vector<DatabaseConnection> held;
  std::vector<sqlite3*> handles;
  // All five are held at once, so none can be a reuse of another and five distinct handles exist.
  for (int i = 0; i < 5; ++i) {
    held.push_back(handout(db_path()));
    handles.push_back(held.back().get().handle());
  }
  for (auto& conn : held) conn.drop();
  // Four connections may stay idle. Dropping handles 0 to 4 in order closes handle 0 and leaves 1
  // to 4, oldest first.
  EXPECT_EQ(connection_cache::idle_handles(), (std::vector<sqlite3*>(handles.begin() + 1, handles.end())));
}

TEST_F(DatabaseTest, DropInsideTransactionOrWhileUnwindingClosesAndKeepsNothing) {
  {
    auto conn = handout(db_path());
    // The transaction is deliberately left open at the end of the scope. Parking such a connection
    // would pass its write lock and uncommitted row to the next holder; closing it rolls both
    // back, as the probe count of 0 at the end shows.
    conn.get().exec("BEGIN IMMEDIATE; INSERT INTO canonical_schema_meta VALUES ('probe', 'x');");
  }
  EXPECT_TRUE(connection_cache::idle_handles().empty());
  try {
    // Destroyed by stack unwinding before the handler runs, with no transaction open, so the
    // exception alone is what keeps it out of the cache.
    auto conn = handout(db_path());
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(connection_cache::idle_handles().empty()) << "a drop during unwinding closes";
  auto conn = handout(db_path());
  EXPECT_EQ(count(conn, "SELECT count(*) FROM canonical_schema_meta WHERE key = 'probe'"), 0);
}

TEST_F(DatabaseTest, ReplacedFileClosesTheCachedConnectionAndOpensTheNewFile) {
  {
    auto conn = handout(db_path());
    conn.get().exec("INSERT INTO canonical_schema_meta VALUES ('marker', 'old')");
  }
  const fs::path other = dir_.path() / "other.sqlite3";
  {
    // A valid SQLite file without the canonical schema, so the later handout must also set up the
    // schema next to table t.
    auto raw_conn = session::sqlite::Connection::open(other.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    raw_conn.exec("CREATE TABLE t(x)");
  }
  // The journals go too, since SQLite finds them by name and would otherwise pair the old ones
  // with the new file.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path() + suffix);
  fs::rename(other, db_path());
  // The parked connection still refers to the removed file although its path matches, so comparing
  // paths alone would hand out stale data.
  ASSERT_EQ(connection_cache::idle_handles().size(), 1u);
  auto conn = handout(db_path());
  EXPECT_EQ(count(conn, "SELECT count(*) FROM canonical_schema_meta WHERE key = 'marker'"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), 1);
  EXPECT_TRUE(connection_cache::idle_handles().empty()) << "the old file's connection was closed";
}

TEST_F(DatabaseTest, FileDeletedDuringHandoutFailsOnceThenTheNextCallSucceeds) {
  { auto warm = handout(db_path()); }
  // Runs in the middle of a handout and removes the file under it. It unhooks itself first so that
  // the second open below is undisturbed.
  detail::set_handout_hook([this] {
    detail::set_handout_hook({});
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path() + suffix);
  });
  auto failed = open_db_at_path(db_path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), kDatabaseChangedWhileOpening);
  EXPECT_TRUE(connection_cache::idle_handles().empty());
  auto again = open_db_at_path(db_path());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(count(*again, "SELECT count(*) FROM local_profile"), 1);
}

TEST_F(DatabaseTest, NewerSchemaRefusesEveryHandoutAndChangesNothing) {
  {
    auto conn = raw();
    // Version 5 is one above the 4 this code writes, which makes the store look like the work of a
    // newer release.
    conn.exec(
        "CREATE TABLE canonical_schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO canonical_schema_meta VALUES ('version', '5')");
  }
  // Tried twice to show that the refusal holds on repetition and is not bypassed by anything the
  // first attempt left cached.
  for (int i = 0; i < 2; ++i) {
    auto r = open_db();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Canonical database requires a newer version of Tamsu");
  }
  auto conn = raw();
  // The one table is the one created above, so the refused opens added no schema.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 1);
}

// A parked connection's schema, found current at its last handout, is checked
// again after any write: by another connection or by the one who held it.
TEST_F(DatabaseTest, AParkedConnectionChecksItsSchemaAgainAfterAnyWrite) {
  // Returns either the open error or the stored version, so one string comparison covers both
  // outcomes; "-" would mean the version row is missing. The connection is dropped on return,
  // which parks it for the next call.
  const auto version = [&] {
    auto r = open_db();
    if (!r.ok()) return r.error();
    return text(r->get(), "SELECT COALESCE((SELECT value FROM canonical_schema_meta WHERE key = 'version'), '-')");
  };
  ASSERT_EQ(version(), "4");
  raw().exec("UPDATE canonical_schema_meta SET value = '5' WHERE key = 'version'");
  EXPECT_EQ(version(), "Canonical database requires a newer version of Tamsu") << "made newer by another connection";
  raw().exec("UPDATE canonical_schema_meta SET value = '4' WHERE key = 'version'");
  ASSERT_EQ(version(), "4");
  {
    auto held = open_db();
    ASSERT_TRUE(held.ok()) << held.error();
    held->get().exec("DELETE FROM canonical_schema_meta WHERE key = 'version'");
  }
  EXPECT_EQ(version(), "4") << "the version removed by its holder is written again";
  ASSERT_EQ(connection_cache::idle_handles().size(), 1u);
}

TEST_F(DatabaseTest, RelativePathResolvesAgainstTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  auto r = open_db_at_path("relative.sqlite3");
  // Restored before the assertions, so a failure cannot leave later tests running in the wrong
  // folder.
  fs::current_path(before);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->key()->path, (fs::canonical(dir_.path()) / "relative.sqlite3").string());
}

TEST_F(DatabaseTest, TwoThreadsOnAnOldFileMigrateOnce) {
  {
    auto conn = raw();
    conn.exec(
        "CREATE TABLE canonical_schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO canonical_schema_meta VALUES ('version', '3')");
  }
  std::latch start(2);
  std::string errors[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      // Both threads wait here for each other, so their opens overlap and compete for the
      // migration from version 3 to 4. Each writes only its own errors slot, which is read after
      // the joins.
      start.arrive_and_wait();
      auto r = open_db();
      if (!r.ok()) errors[i] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  auto conn = handout(db_path());
  EXPECT_EQ(text(conn.get(), "SELECT value FROM canonical_schema_meta WHERE key = 'version'"), "4");
  EXPECT_EQ(count(conn, "SELECT count(*) FROM local_profile"), 1);
}

TEST_F(DatabaseTest, WriterKilledMidTransactionLosesNothingCommitted) {
  { auto conn = handout(db_path()); }
  // SQLite connections must not be carried across a fork, so the parked one is closed before the
  // child is made.
  connection_cache::close_idle();
  pid_t child = tamsu::testing::fork_child([this] {
    auto conn = open_db_at_path(db_path());
    if (!conn.ok()) return 2;
    conn->get().exec("INSERT INTO canonical_schema_meta VALUES ('committed', 'yes')");
    conn->get().exec("BEGIN IMMEDIATE; INSERT INTO canonical_schema_meta VALUES ('pending', 'no');");
    // Skips destructors, so neither a drop nor a rollback runs and the open transaction is
    // abandoned as in a kill. The first insert was autocommitted and must survive.
    _exit(0);
  });
  ASSERT_EQ(tamsu::testing::wait_exit(child), 0);
  auto conn = handout(db_path());
  EXPECT_EQ(count(conn, "SELECT count(*) FROM canonical_schema_meta WHERE key = 'committed'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM canonical_schema_meta WHERE key = 'pending'"), 0);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions

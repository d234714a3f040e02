/*
 * Runs the moves from the legacy .ovra-agent folders to the current locations on real files and
 * checks both sides afterwards. The migrate functions return true when a move failed or was held
 * back, and false otherwise, even when there was nothing to do. Each test lays out legacy files,
 * calls the migration and then reads both folders; some also ask the path functions, which must
 * name the copy that is really there.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "fixture.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/storage/migration.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::core::testing {
namespace {

using config::Path;
using settings::StorageSettings;

// Home is the subfolder u of the temporary folder, which leaves tmp() itself free for storage
// roots, projects and targets outside home.
class MigrationTest : public StorageTest {
 protected:
  void SetUp() override {
    // The base must run first: it creates tmp() and unsets HOME, which is then set again here.
    StorageTest::SetUp();
    home_ = tmp() / "u";
    fs::create_directories(home_);
    set_env("HOME", home_.string());
  }

  Path current() const { return home_ / ".tamsu"; }
  Path legacy() const { return home_ / ".ovra-agent"; }

  Path home_;
};

// Looks at the entry itself without following links, so a dangling link counts as present, where
// fs::exists(p) would call it missing.
bool present(const Path& p) { return fs::exists(fs::symlink_status(p)); }

// The umask is fixed at 022 because a folder made with default permissions would then come out as
// 0755, so the 0700 checked below has to come from the migration itself.
TEST_F(MigrationTest, GlobalConfigMovesListedItemsOnly) {
  ::tamsu::testing::ScopedUmask umask(022);
  write(legacy() / "settings.json", "{\"agent_name\":\"a\"}");
  write(legacy() / "skills/one/SKILL.md", "skill");
  write(legacy() / "git/repo/x", "pkg");
  write(legacy() / "sessions.db", "db");  // storage, not configuration
  write(legacy() / "notes.txt", "mine");  // unlisted

  EXPECT_FALSE(config::migrate_legacy_global_config());
  EXPECT_EQ(read(current() / "settings.json"), "{\"agent_name\":\"a\"}");
  EXPECT_EQ(read(current() / "skills/one/SKILL.md"), "skill");
  EXPECT_EQ(read(current() / "git/repo/x"), "pkg");
  EXPECT_FALSE(present(legacy() / "settings.json"));
  EXPECT_FALSE(present(legacy() / "skills"));
  EXPECT_TRUE(present(legacy() / "sessions.db"));
  EXPECT_TRUE(present(legacy() / "notes.txt"));
  EXPECT_EQ(config::global_settings_path(), current() / "settings.json");
  // The global folder the move made is the owner's only.
  EXPECT_EQ(::tamsu::testing::mode_of(current()), 0700u);

  // Repeating is harmless.
  EXPECT_FALSE(config::migrate_legacy_global_config());
  // The legacy folder has to survive, as it still holds sessions.db and notes.txt.
  EXPECT_TRUE(present(legacy()));
}

TEST_F(MigrationTest, ExistingTargetIsNeverReplaced) {
  write(current() / "settings.json", "new");
  write(legacy() / "settings.json", "old");
  fs::create_directories(current() / "skills");  // empty, still counts
  write(legacy() / "skills/s/SKILL.md");
  // A dangling link counts as missing for the test, yet it is the user's
  // entry and must not be replaced by the move.
  fs::create_symlink(tmp() / "nowhere", current() / "prompts");
  write(legacy() / "prompts/p.md", "prompt");

  // A target that already exists is a skip and not a failure, so the result is false although none
  // of the three items moves.
  EXPECT_FALSE(config::migrate_legacy_global_config());
  EXPECT_EQ(read(current() / "settings.json"), "new");
  EXPECT_EQ(read(legacy() / "settings.json"), "old");
  EXPECT_TRUE(fs::is_empty(current() / "skills"));
  EXPECT_TRUE(present(legacy() / "skills/s/SKILL.md"));
  // The skill left behind stays reachable, because the legacy folder is still listed after the
  // current one.
  EXPECT_EQ(config::global_resource_dir_candidates("skills"),
            (std::vector<Path>{current() / "skills", legacy() / "skills"}));
  EXPECT_TRUE(fs::is_symlink(current() / "prompts"));
  EXPECT_EQ(read(legacy() / "prompts/p.md"), "prompt");
}

TEST_F(MigrationTest, StorageFollowsRootAndSettings) {
  // With a storage root only the root's legacy folder is looked at.
  const Path root = tmp() / "r";
  set_env("TAMSU_STORAGE_ROOT", root.string());
  write(root / ".ovra-agent/sessions.db", "root db");
  write(root / ".ovra-agent/tui-debug.log", "log");
  // This second database shows which legacy folder was used: it must outlast the first call, and
  // the later steps move it.
  write(legacy() / "sessions.db", "home db");
  EXPECT_FALSE(config::migrate_legacy_global_storage({}));
  EXPECT_EQ(read(root / "sessions.db"), "root db");
  EXPECT_EQ(read(root / "tui-debug.log"), "log");
  EXPECT_EQ(read(legacy() / "sessions.db"), "home db");
  set_env("TAMSU_STORAGE_ROOT", std::nullopt);

  // db_path naming the legacy file itself: nothing to do.
  EXPECT_FALSE(config::migrate_legacy_global_storage({std::nullopt, "~/.ovra-agent/sessions.db", std::nullopt}));
  EXPECT_EQ(read(legacy() / "sessions.db"), "home db");

  // db_path elsewhere: the folder is created and the database moves there.
  write(legacy() / "artifacts/a.png", "png");
  // The record holds the storage folder, the database path and the artifacts path, in that order.
  // Both paths rename as well as move: sessions.db becomes x/my.db, and the artifacts folder
  // becomes art under home, with a.png inside.
  const StorageSettings s{std::nullopt, (tmp() / "x/my.db").string(), "~/art"};
  EXPECT_FALSE(config::migrate_legacy_global_storage(s));
  EXPECT_EQ(read(tmp() / "x/my.db"), "home db");
  EXPECT_EQ(read(home_ / "art/a.png"), "png");
  EXPECT_FALSE(present(legacy() / "sessions.db"));
}

// Only the database has a target that can be created, db/sessions.db. The other five items belong
// under file/store, where no folder can be made, so they must stay in the legacy folder and the
// call must report true.
TEST_F(MigrationTest, FirstFailureStopsTheList) {
  for (const char* name : {"sessions.db", "auth.json", "update-check.json", "request-metrics.jsonl", "tui-debug.log"}) {
    // Each file holds its own name, so reading the target also proves which file arrived.
    write(legacy() / name, name);
  }
  write(legacy() / "artifacts/a", "a");
  // The storage folder cannot be created: its parent is a file.
  write(tmp() / "file", "");
  const StorageSettings s{(tmp() / "file/store").string(), (tmp() / "db/sessions.db").string(), std::nullopt};

  // The second run finds the database already moved. It must still report the failure and leave
  // the moved copy intact.
  for (int run = 0; run < 2; ++run) {
    EXPECT_TRUE(config::migrate_legacy_global_storage(s));
    EXPECT_EQ(read(tmp() / "db/sessions.db"), "sessions.db");
    for (const char* name : {"auth.json", "artifacts", "update-check.json", "request-metrics.jsonl", "tui-debug.log"}) {
      EXPECT_TRUE(present(legacy() / name)) << name;
    }
  }
}

// Returns what the shell command writes to standard output, or an empty string if the pipe cannot
// be opened. The exit status is dropped, so a caller has to check the effects of the command
// instead.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

// Rows committed to the write-ahead log and not yet checkpointed belong to the
// database: moving the main file alone would lose them.
TEST_F(MigrationTest, SessionDatabaseMovesWithItsWriteAheadLog) {
  // SQLite creates the database file but not the folder it goes in.
  fs::create_directories(legacy());
  const Path legacy_db = legacy() / "sessions.db";
  // Closing the last connection normally checkpoints the log and deletes it. With no_ckpt_on_close
  // the table and its three rows remain in sessions.db-wal, which is the state the move has to
  // cope with.
  run("sqlite3 '" + legacy_db.string() +
      "' '.dbconfig no_ckpt_on_close on' 'PRAGMA journal_mode=WAL;'"
      " 'CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);' >/dev/null");
  ASSERT_TRUE(present(legacy() / "sessions.db-wal")) << "sqlite3 did not leave a write-ahead log";

  EXPECT_FALSE(config::migrate_legacy_global_storage({}));
  for (const char* name : {"sessions.db", "sessions.db-wal", "sessions.db-shm"}) {
    EXPECT_FALSE(present(legacy() / name)) << name;
    EXPECT_TRUE(present(current() / name)) << name;
  }
  // Without its log the moved database would lack the table itself, and the output would be empty
  // instead of 3.
  EXPECT_EQ(run("sqlite3 '" + (current() / "sessions.db").string() + "' 'SELECT count(*) FROM t;'"), "3\n");
}

// SQLite pairs a database with the log named after it, so a database moved next to a stray log
// would be opened together with that log. The move is held back as a whole: the database stays
// with its own log, and the stray one is not overwritten.
TEST_F(MigrationTest, StrayLogAtTargetKeepsDatabaseInPlace) {
  write(legacy() / "sessions.db", "db");
  write(legacy() / "sessions.db-wal", "legacy wal");
  write(current() / "sessions.db-wal", "stray wal");
  write(legacy() / "auth.json", "auth");

  EXPECT_TRUE(config::migrate_legacy_global_storage({}));
  EXPECT_EQ(read(legacy() / "sessions.db"), "db");
  EXPECT_EQ(read(legacy() / "sessions.db-wal"), "legacy wal");
  EXPECT_EQ(read(current() / "sessions.db-wal"), "stray wal");
  EXPECT_FALSE(present(current() / "sessions.db"));
  // With no database at the current place, the lookup keeps naming the legacy one, so the sessions
  // stay available after the refused move.
  EXPECT_EQ(config::session_db_path({}), legacy() / "sessions.db");
}

TEST_F(MigrationTest, ProjectConfig) {
  const Path project = tmp() / "p";
  fs::create_directories(project / "src");
  write(project / ".ovra-agent/settings.json", "{}");
  write(project / ".ovra-agent/extensions/e.js", "ext");
  write(project / ".ovra-agent/AGENTS.md", "agents");
  write(project / ".ovra-agent/agents/a.json", "saved");
  ASSERT_EQ(config::project_root(project / "src"), project);

  // The call starts in src, but the legacy settings.json marks p as the project root, so the items
  // land in p/.tamsu and not in p/src/.tamsu.
  EXPECT_FALSE(config::migrate_legacy_project_config(project / "src"));
  EXPECT_EQ(read(project / ".tamsu/settings.json"), "{}");
  EXPECT_EQ(read(project / ".tamsu/extensions/e.js"), "ext");
  EXPECT_TRUE(present(project / ".ovra-agent/AGENTS.md"));
  EXPECT_TRUE(present(project / ".ovra-agent/agents/a.json"));
  EXPECT_FALSE(present(project / ".tamsu/AGENTS.md"));
  EXPECT_EQ(config::project_root(project / "src"), project);  // now found through .tamsu

  // In the home folder with no project around it the project folders are the
  // global ones.
  write(legacy() / "settings.json", "global");
  EXPECT_FALSE(config::migrate_legacy_project_config(home_));
  EXPECT_EQ(read(current() / "settings.json"), "global");
}

}  // namespace
}  // namespace tamsu::core::testing

/*
 * Checks where each stored file belongs and which copy is opened, for different environments and
 * storage settings. layout() asks the path functions and expect_all_in() compares the answers with
 * one folder, so a test sets its variables and files before calling layout(). The storage root
 * variable overrides the settings, and a legacy copy is opened only for a default location where
 * no current copy exists.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"

namespace tamsu::core::testing {
namespace {

using config::Path;
using settings::StorageSettings;

class StoredFilesTest : public StorageTest {};

// Preferred and opened paths of every stored file, for one environment and
// storage record.
struct Layout {
  // An _open member may name a legacy copy while its partner names the current place. The last two
  // files are asked only for their preferred path.
  Path db, db_open, artifacts, artifacts_open, metrics, metrics_open, auth, auth_open, update_check, debug_log;
};

Layout layout(const StorageSettings& s) {
  // Filled by position, and every member is a Path, so a swapped pair would still compile. Keep
  // this order equal to the members of Layout.
  return {config::preferred_session_db_path(s),
          config::session_db_path(s),
          config::preferred_artifacts_dir(s),
          config::artifacts_dir(s),
          config::preferred_request_metrics_log_path(s),
          config::request_metrics_log_path(s),
          config::preferred_auth_path(s),
          config::auth_path(s),
          config::preferred_update_check_cache_path(s),
          config::preferred_tui_debug_log_path(s)};
}

void expect_all_in(const Layout& l, const Path& folder) {
  EXPECT_EQ(l.db, folder / "sessions.db");
  EXPECT_EQ(l.db_open, folder / "sessions.db");
  EXPECT_EQ(l.artifacts, folder / "artifacts");
  EXPECT_EQ(l.artifacts_open, folder / "artifacts");
  EXPECT_EQ(l.metrics, folder / "request-metrics.jsonl");
  EXPECT_EQ(l.metrics_open, folder / "request-metrics.jsonl");
  EXPECT_EQ(l.auth, folder / "auth.json");
  EXPECT_EQ(l.auth_open, folder / "auth.json");
  EXPECT_EQ(l.update_check, folder / "update-check.json");
  EXPECT_EQ(l.debug_log, folder / "tui-debug.log");
}

TEST_F(StoredFilesTest, StorageRootWinsOverExplicitPaths) {
  set_env("TAMSU_STORAGE_ROOT", "/data/x");
  set_env("APP_DATA_DIR", "/app");
  set_env("HOME", "/u");
  // All three settings are filled, so one that got past the variable would show up as a path
  // outside /data/x.
  StorageSettings s{"/elsewhere", "/x/my.db", "/x/art"};
  expect_all_in(layout(s), "/data/x");
  EXPECT_EQ(config::global_settings_path(), Path("/data/x/settings.json"));
}

TEST_F(StoredFilesTest, EmptyStorageRootGivesRelativeFiles) {
  set_env("TAMSU_STORAGE_ROOT", "");
  set_env("HOME", "/u");
  const Layout l = layout({});
  // native() compares the exact text, so a leading slash or "./" would fail here.
  EXPECT_EQ(l.db_open.native(), "sessions.db");
  EXPECT_EQ(l.auth_open.native(), "auth.json");
}

TEST_F(StoredFilesTest, RootDirMovesStorageButNotSettings) {
  set_env("HOME", tmp().string());
  // Legacy copies are ignored once root_dir pins the storage folder.
  write(tmp() / ".ovra-agent/sessions.db");
  write(tmp() / ".ovra-agent/auth.json");
  expect_all_in(layout({"~/store", std::nullopt, std::nullopt}), tmp() / "store");
  EXPECT_EQ(config::global_settings_path(), tmp() / ".tamsu/settings.json");
  EXPECT_EQ(config::global_agents_md_path(), tmp() / ".tamsu/AGENTS.md");
}

TEST_F(StoredFilesTest, ExplicitDbAndArtifactsPathsAreExpanded) {
  set_env("HOME", "/u");
  StorageSettings s{std::nullopt, "~/db/s.db", "~/art"};
  const Layout l = layout(s);
  EXPECT_EQ(l.db, Path("/u/db/s.db"));
  EXPECT_EQ(l.db_open, Path("/u/db/s.db"));
  EXPECT_EQ(l.artifacts, Path("/u/art"));
  EXPECT_EQ(l.artifacts_open, Path("/u/art"));
  // An explicit path moves only its own file; the auth file stays in the global folder.
  EXPECT_EQ(l.auth, Path("/u/.tamsu/auth.json"));
}

TEST_F(StoredFilesTest, LegacyCopyOpenedOnlyWhileItAloneExists) {
  set_env("HOME", tmp().string());
  const Path current = tmp() / ".tamsu";
  const Path legacy = tmp() / ".ovra-agent";
  expect_all_in(layout({}), current);  // neither copy: the preferred paths

  // Even artifacts is written as a plain file here, because existence alone decides which copy is
  // opened.
  for (const char* name : {"sessions.db", "artifacts", "request-metrics.jsonl", "auth.json"}) {
    write(legacy / name);
  }
  Layout l = layout({});
  // The preferred path does not depend on what is on disk, so it names the current folder while
  // the legacy copy is the one opened.
  EXPECT_EQ(l.db, current / "sessions.db");
  EXPECT_EQ(l.db_open, legacy / "sessions.db");
  EXPECT_EQ(l.artifacts_open, legacy / "artifacts");
  EXPECT_EQ(l.metrics_open, legacy / "request-metrics.jsonl");
  EXPECT_EQ(l.auth_open, legacy / "auth.json");

  // The legacy database is still there, but once both copies exist the current one wins.
  write(current / "sessions.db");
  EXPECT_EQ(config::session_db_path({}), current / "sessions.db");
}

TEST_F(StoredFilesTest, ExplicitAuthPath) {
  set_env("HOME", "/u");
  struct Case {
    std::string value, want;
  };
  // Blanks are trimmed before the home folder is filled in: "  ~/creds.json\t" becomes
  // "~/creds.json" and then "/u/creds.json". A relative value stays relative.
  const Case cases[] = {
      {"  ~/creds.json\t", "/u/creds.json"},
      {"\xE2\x80\x83/a/auth.json\xC2\xA0", "/a/auth.json"},  // Unicode blanks trimmed
      {"rel/auth.json", "rel/auth.json"},
      {" \t\n", "/u/.tamsu/auth.json"},               // blank: ignored
      {"/bad\xFF/auth.json", "/u/.tamsu/auth.json"},  // not Unicode: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    set_env("TAMSU_AUTH_PATH", c.value);
    EXPECT_EQ(config::auth_path({}).native(), c.want);
    // The variable changes only the path that is opened; the preferred path is the same for every
    // case, valid or ignored.
    EXPECT_EQ(config::preferred_auth_path({}), Path("/u/.tamsu/auth.json"));
  }
}

}  // namespace
}  // namespace tamsu::core::testing

// A write committed under DeferredSync costs no sync of the log; the next
// ordinary commit syncs it, and with it everything before it.

#include <gtest/gtest.h>

#include "entry_builders.hpp"
#include "faulty_vfs.hpp"
#include "tamsu/session/deferred_sync.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::session {
namespace {

using File = testing::FaultyVfs::File;

int sync_level(sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA synchronous;");
  EXPECT_TRUE(st.step());
  return static_cast<int>(st.integer(0));
}

// A store in use already: a fresh log's header is synced whatever the level.
TEST(DeferredSync, ANewSessionIsSyncedWithItsFirstEntryOnly) {
  tamsu::testing::TempDir dir{"deferred-sync"};
  testing::FaultyVfs vfs;
  {
    auto conn = open_db(dir / "sessions.db", vfs.name());
    create_session_with_id(conn, "earlier", "/w");
    const int level = sync_level(conn);
    const int syncs_before = vfs.syncs(File::Wal);
    {
      sqlite::DeferredSync deferred(conn);
      create_session_with_id(conn, "s", "/w");
    }
    EXPECT_EQ(vfs.syncs(File::Wal), syncs_before);
    EXPECT_EQ(sync_level(conn), level);

    append_entry(conn, "s", testing::user("e1", std::nullopt, "hi"));
    EXPECT_EQ(vfs.syncs(File::Wal), syncs_before + 1);
  }
  auto reopened = open_db(dir / "sessions.db");
  ASSERT_TRUE(get_session(reopened, "s"));
  EXPECT_EQ(get_entries(reopened, "s").size(), 1u);
}

TEST(DeferredSync, ALowerLevelIsLeftAsItWas) {
  auto conn = open_memory();
  conn.exec("PRAGMA synchronous=OFF;");
  { sqlite::DeferredSync deferred(conn); }
  EXPECT_EQ(sync_level(conn), 0);
}

}  // namespace
}  // namespace tamsu::session

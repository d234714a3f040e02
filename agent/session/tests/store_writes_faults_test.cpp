// The store's appends on a disk that fails: a store file opened through a
// VFS that fails a write, writes half a page or fails a sync on command. The
// failed append reaches its caller as an error, and the file reopens with
// every entry committed before it and never with a part of the failed one.

#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry_builders.hpp"
#include "faulty_vfs.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::session {
namespace {

using testing::FaultyVfs;
using File = FaultyVfs::File;

struct AppendFault {
  const char* name;
  void (*plan)(FaultyVfs&);
  int code;  // the primary result code the append fails with
  // After a failed sync nobody knows what reached the disk: the log may hold
  // the whole transaction, and the next open then finds it complete.
  bool may_survive_a_reopen;
};

const AppendFault kFaults[] = {
    {"a full disk on the log write", [](FaultyVfs& v) { v.fail_write(File::Wal); }, SQLITE_FULL, false},
    {"a full disk partway through the log's frames", [](FaultyVfs& v) { v.fail_write(File::Wal, 2); }, SQLITE_FULL,
     false},
    {"half a page written when the disk filled", [](FaultyVfs& v) { v.shorten_write(File::Wal, 100); }, SQLITE_FULL,
     false},
    {"a failed sync of the log at commit", [](FaultyVfs& v) { v.fail_sync(File::Wal); }, SQLITE_IOERR, true},
};

std::vector<std::string> entry_ids(sqlite::Connection& conn, const std::string& session) {
  std::vector<std::string> ids;
  for (const auto& row : get_entries(conn, session)) ids.push_back(row.entry_id);
  return ids;
}

class AppendFaults : public ::testing::Test {
 protected:
  // An empty folder for the next case.
  void start_case() {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
  }

  tamsu::testing::TempDir dir_{"append-faults"};
  std::filesystem::path db_ = dir_ / "sessions.db";
  FaultyVfs vfs_;
};

TEST_F(AppendFaults, AFailedAppendIsReportedAndLosesNothingCommitted) {
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.name);
    start_case();
    std::vector<std::string> committed;
    {
      auto conn = open_db(db_, vfs_.name());
      create_session_with_id(conn, "s", "/w");
      std::optional<std::string> parent;
      for (const std::string id : {"e1", "e2", "e3"}) {
        append_entry(conn, "s", testing::user(id, parent, "committed " + id));
        committed.push_back(id);
        parent = id;
      }
      c.plan(vfs_);
      try {
        append_entry(conn, "s", testing::user("lost", "e3", "never stored"));
        ADD_FAILURE() << "the append reported success";
      } catch (const sqlite::Error& e) {
        EXPECT_EQ(e.code(), c.code) << e.what();
      }
    }
    // Reopened without faults, as the next run would.
    auto reopened = open_db(db_);
    auto found = entry_ids(reopened, "s");
    if (c.may_survive_a_reopen && found.size() == committed.size() + 1) committed.push_back("lost");
    EXPECT_EQ(found, committed);
    // The session row changed in the same transaction as the entry, or not at all.
    const auto session = get_session(reopened, "s");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->leaf_id, committed.back());
    EXPECT_EQ(session->entry_count, static_cast<std::int64_t>(committed.size()));
    // And the store goes on from there.
    append_entry(reopened, "s", testing::user("after", committed.back(), "stored"));
    EXPECT_EQ(entry_ids(reopened, "s").back(), "after");
    const std::set<std::string> store_files{"sessions.db", "sessions.db-wal", "sessions.db-shm"};
    for (const auto& name : tamsu::testing::names_in(dir_.path())) EXPECT_TRUE(store_files.contains(name)) << name;
  }
}

TEST_F(AppendFaults, TheConnectionThatFailedGoesOnOnceTheDiskHasRoom) {
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.name);
    start_case();
    auto conn = open_db(db_, vfs_.name());
    create_session_with_id(conn, "s", "/w");
    append_entry(conn, "s", testing::user("e1", std::nullopt, "one"));
    c.plan(vfs_);
    EXPECT_THROW(append_entry(conn, "s", testing::user("lost", "e1", "never stored")), sqlite::Error);
    // The failed entry is not there for the connection that wrote it, so
    // what it appends next takes its place, in this run and the next.
    EXPECT_EQ(entry_ids(conn, "s"), std::vector<std::string>{"e1"});
    append_entry(conn, "s", testing::user("e2", "e1", "two"));
    EXPECT_EQ(entry_ids(conn, "s"), (std::vector<std::string>{"e1", "e2"}));
    auto other = open_db(db_);
    EXPECT_EQ(entry_ids(other, "s"), (std::vector<std::string>{"e1", "e2"}));
  }
}

TEST_F(AppendFaults, ASecondConnectionOpensThroughTheSameVfs) {
  auto conn = open_db(db_, vfs_.name());
  auto sibling = open_like(conn);
  EXPECT_EQ(sibling.vfs(), vfs_.name());
  create_session_with_id(sibling, "s", "/w");
  vfs_.fail_write(File::Wal);
  EXPECT_THROW(append_entry(sibling, "s", testing::user("lost", std::nullopt, "never stored")), sqlite::Error);
}

}  // namespace
}  // namespace tamsu::session

/*
 * These tests check that a second connection made from an existing one reaches the same store,
 * whether that store is a file or lives in memory. The connection sits behind an awaitable lock,
 * and its guard hands out the connection for as long as the guard lives. For a file, the database
 * is opened at the first lock and not when the sibling is requested, so errors in opening surface
 * at the lock. Each test therefore does its checks in a coroutine run to completion by `run_sync`.
 */
#include "tamsu/runtime/session_connections.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::runtime {
namespace {

TEST(OpenSiblingConn, FileAndMemoryStoresAreShared) {
  tamsu::testing::TempDir dir;
  auto conn = session::open_db(dir / "sessions.db");
  session::create_session_with_id(conn, "s", "/w");
  auto sibling = open_sibling_conn(conn);
  auto memory = session::open_memory();
  session::create_session_with_id(memory, "m", "/w");
  auto memory_sibling = open_sibling_conn(memory);
  // A separate in-memory store. It must not see session "m", which shows that the sibling shares
  // one particular store and not a store common to the process.
  auto wrapped = wrap_conn(session::open_memory());
  // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
  // named local that outlives the run.
  auto check = [&]() -> asio::awaitable<void> {
    auto guard = co_await sibling->lock();
    EXPECT_TRUE(session::get_session(guard.conn(), "s"));
    auto memory_guard = co_await memory_sibling->lock();
    EXPECT_TRUE(session::get_session(memory_guard.conn(), "m"));
    auto own = co_await wrapped->lock();
    EXPECT_FALSE(session::get_session(own.conn(), "m"));
  };
  tamsu::testing::run_sync(check());
}

// The descriptors this process holds on `path`.
int open_descriptors_of(const std::filesystem::path& path) {
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry is a link to the file the descriptor has open. One that cannot be read yields an
    // empty path and simply does not count.
    if (std::filesystem::read_symlink(fd.path(), ec) == path) ++count;
  }
  return count;
}

TEST(OpenSiblingConn, AFilesSecondConnectionOpensWithItsFirstUse) {
  tamsu::testing::TempDir dir;
  // The links under /proc hold resolved paths, so a temporary directory reached through a symbolic
  // link would never compare equal without this.
  const auto db = std::filesystem::canonical(dir.path()) / "sessions.db";
  auto conn = session::open_db(db);
  ASSERT_EQ(open_descriptors_of(db), 1);
  auto sibling = open_sibling_conn(conn);
  // Still one descriptor: asking for the sibling opened nothing.
  EXPECT_EQ(open_descriptors_of(db), 1);
  // Written by the first connection after the second was asked for, and
  // read through it; a second holder finds it open.
  session::create_session_with_id(conn, "s", "/w");
  auto check = [&]() -> asio::awaitable<void> {
    {
      // The inner block releases this guard before the next lock is awaited; held any longer, it
      // would keep the second lock waiting forever.
      auto guard = co_await sibling->lock();
      EXPECT_EQ(open_descriptors_of(db), 2);
      EXPECT_TRUE(session::get_session(guard.conn(), "s"));
    }
    auto again = co_await sibling->lock();
    EXPECT_TRUE(session::get_session(again.conn(), "s"));
    // Still two, so the second use took the connection that was already open.
    EXPECT_EQ(open_descriptors_of(db), 2);
  };
  tamsu::testing::run_sync(check());
}

TEST(OpenSiblingConn, AFailedOpeningReachesTheUserAndIsTriedAgain) {
  tamsu::testing::TempDir dir;
  const auto folder = dir / "store";
  auto conn = session::open_db(folder / "sessions.db");
  auto sibling = open_sibling_conn(conn);
  // The store's folder turned into a file: the opening fails, then succeeds
  // once the folder is back.
  std::filesystem::rename(folder, dir / "moved");
  { std::ofstream blocker(folder); }
  auto check = [&]() -> asio::awaitable<void> {
    bool failed = false;
    try {
      auto guard = co_await sibling->lock();
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    // The file has to go first, because a folder cannot be renamed onto an existing file.
    std::filesystem::remove(folder);
    std::filesystem::rename(dir / "moved", folder);
    // The same sibling is used again, so one failed opening must not be remembered as final.
    auto guard = co_await sibling->lock();
    EXPECT_FALSE(session::get_session(guard.conn(), "none"));
  };
  tamsu::testing::run_sync(check());
}

}  // namespace
}  // namespace tamsu::runtime

#include "tamsu/runtime/session_connections.hpp"

#include <gtest/gtest.h>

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
  auto wrapped = wrap_conn(session::open_memory());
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

}  // namespace
}  // namespace tamsu::runtime

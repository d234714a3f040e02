#pragma once
// A canonical database file in a fresh temporary folder that is also the
// storage root, with a fake clock on every connection.

#include <sqlite3.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::canonical_sessions::testing_support {

using session::sqlite::Connection;

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : root_("TAMSU_STORAGE_ROOT", dir_.path().string()) {}

  std::string db_path() const { return (dir_.path() / "canonical-sessions.sqlite3").string(); }

  // A plain connection, no schema work: for fixture files written with SQL.
  Connection raw() const {
    auto conn = Connection::open(db_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    conn.set_busy_timeout(std::chrono::milliseconds(5000));
    // As the store's opener configures a new connection.
    conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    conn.set_clock(clock_);
    return conn;
  }

  // A connection as the store hands it out: the schema made current.
  Connection open() const {
    auto conn = raw();
    auto r = initialize_schema(conn);
    if (!r.ok()) ADD_FAILURE() << r.error();
    return conn;
  }

  std::int64_t scalar(Connection& conn, const std::string& sql) const {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st.step()) << sql;
    return st.integer(0);
  }
  std::string text(Connection& conn, const std::string& sql) const {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st.step()) << sql;
    return st.text(0);
  }

  // 2025-01-01T00:00:00Z
  static constexpr std::int64_t kNow = 1'735'689'600'000;
  void advance_ms(std::int64_t ms) { clock_->advance(std::chrono::milliseconds(ms)); }

  tamsu::testing::TempDir dir_{"canonical"};
  core::env::ScopedOverride root_;
  std::shared_ptr<tamsu::testing::FakeClock> clock_ = std::make_shared<tamsu::testing::FakeClock>();
};

}  // namespace tamsu::desktop::canonical_sessions::testing_support

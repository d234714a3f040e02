#pragma once
// A canonical database file of the benchmarks in a fresh temporary folder
// that is also the storage root, its schema current.

#include <sqlite3.h>

#include <cstdlib>

#include "tamsu/core/env.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu_bench {

struct CanonicalStore {
  tamsu::testing::TempDir dir{"canonical-bench"};
  tamsu::core::env::ScopedOverride root{"TAMSU_STORAGE_ROOT", dir.path().string()};
  tamsu::session::sqlite::Connection conn = [this] {
    auto c = tamsu::session::sqlite::Connection::open((dir.path() / "canonical-sessions.sqlite3").string(),
                                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    c.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    if (!tamsu::desktop::canonical_sessions::initialize_schema(c).ok()) std::abort();
    return c;
  }();
};

}  // namespace tamsu_bench

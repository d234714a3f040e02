#pragma once
// Opening `sessions.db` and bringing its schema to the current version.

#include <cstdint>
#include <filesystem>
#include <string>

#include "tamsu/session/sqlite.hpp"

namespace tamsu::session {

inline constexpr std::int32_t kSchemaVersion = 10;

// Opens (creating when missing) the database file, creating its folder, and
// migrates it to kSchemaVersion. The connection waits up to 5 s for a busy
// database, has foreign keys on and the file runs in WAL mode, synchronous
// FULL (each commit is synced), without a checkpoint when it closes: the -wal
// file holds committed data between runs. Opening and migrating of files is
// serialised within the process. `vfs` names a registered SQLite VFS to open
// the file through (a test's faulty one); empty: the default.
sqlite::Connection open_db(const std::filesystem::path& path, const std::string& vfs = {});

// A new in-memory database of its own with the current schema (a uniquely
// named shared-cache database, so `open_like` can open it a second time).
sqlite::Connection open_memory();

// Brings the schema to kSchemaVersion in one transaction; a database at a
// later version is left untouched.
void init_schema(sqlite::Connection& conn);

// The largest applied version, or 0 when none can be read.
std::int32_t get_version(sqlite::Connection& conn);

// A second connection to the database of `conn`: the same file, or the same
// in-memory store of `open_memory` (any other in-memory database: a fresh one),
// stamping its writes with the same clock and opened through the same VFS.
sqlite::Connection open_like(const sqlite::Connection& conn);

}  // namespace tamsu::session

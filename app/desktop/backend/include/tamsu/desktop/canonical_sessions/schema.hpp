#pragma once
// The canonical database's schema (version 4) and the migration that brings
// any older file up to it. `initialize_schema` runs on every connection the
// store hands out: a current file costs the foreign-key pragma and two small
// reads; an older one is migrated once per process under `MIGRATION_LOCK`.

#include <mutex>
#include <string>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
class Statement;
}  // namespace tamsu::session::sqlite

namespace tamsu::desktop::canonical_sessions {

inline constexpr std::string_view kSchemaVersion = "4";

// The whole creation batch: foreign keys on, then every table and index with
// IF NOT EXISTS (the chat-sync message kind index is made by the migration).
const std::string& schema_script();

// Serialises migrations within the process; held for the re-check and the migration.
extern std::mutex MIGRATION_LOCK;

Result<void> initialize_schema(session::sqlite::Connection& conn);
Result<bool> schema_is_current(session::sqlite::Connection& conn);
Result<void> migrate_schema(session::sqlite::Connection& conn);
Result<bool> table_exists(session::sqlite::Connection& conn, std::string_view table);

// The local profile (the first row by rowid), created when the table is empty.
Result<CanonicalLocalProfile> ensure_local_profile(session::sqlite::Connection& conn);
// The seven columns of `local_profile` in table order; throws the strict reader's error.
CanonicalLocalProfile canonical_local_profile_from_row(const session::sqlite::Statement& row);

}  // namespace tamsu::desktop::canonical_sessions

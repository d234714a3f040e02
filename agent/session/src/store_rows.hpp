/*
 * Ties each SELECT list to the reader that fetches its columns by index: a column added, removed
 * or moved in a list needs the same change in its reader.
 */
#pragma once
// Column lists and row readers shared by the store's queries.

#include "tamsu/session/store.hpp"

namespace tamsu::session::detail {

inline constexpr const char* kEntryColumns = "session_id, seq, entry_id, parent_id, type, timestamp, payload";

// Literal concatenation puts p before each name: with "s." the list reads "s.session_id, s.cwd,
// ...", for queries that alias sessions as s.
#define TAMSU_SESSION_COLUMNS(p)                                                                                      \
  p "session_id, " p "cwd, " p "created_at, " p "updated_at, " p "name, " p "leaf_id, " p "entry_count, " p           \
    "parent_session_id, " p "parent_session_message_id, " p "session_scope, " p "project_root, " p "title_source, " p \
    "title_revision, " p "title_policy_version, " p "title_generated_from_entry_id, " p "title_updated_at"
inline constexpr const char* kSessionColumns = TAMSU_SESSION_COLUMNS("");
inline constexpr const char* kSessionColumnsOfS = TAMSU_SESSION_COLUMNS("s.");
#undef TAMSU_SESSION_COLUMNS

// Columns in the order of kEntryColumns / kSessionColumns.
EntryRow read_entry_row(const sqlite::Statement& st);
SessionRow read_session_row(const sqlite::Statement& st);

}  // namespace tamsu::session::detail

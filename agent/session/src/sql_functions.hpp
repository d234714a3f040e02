#pragma once
// The SQL functions the store's queries call.

struct sqlite3;

namespace tamsu::session {

// Registers tamsu_lower(text): the full Unicode lower case of its argument
// (NULL stays NULL). Returns the SQLite result code.
int register_sql_functions(sqlite3* db);

}  // namespace tamsu::session

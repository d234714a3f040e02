/*
 * Adds the SQL function tamsu_lower, which lower-cases text through `to_lower_full`, to a
 * connection; the schema steps run before it is registered, so they cannot call it.
 */
#include "sql_functions.hpp"

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "tamsu/core/text/case.hpp"

namespace tamsu::session {

namespace {
void sql_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // Asked for after the text, since that call may convert the value and change its byte count.
  int size = sqlite3_value_bytes(argv[0]);
  std::string lowered = core::text::to_lower_full(std::string_view(text ? text : "", static_cast<std::size_t>(size)));
  // SQLITE_TRANSIENT has SQLite copy the bytes, as `lowered` is gone on return.
  sqlite3_result_text64(ctx, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
}  // namespace

int register_sql_functions(sqlite3* db) {
  return sqlite3_create_function_v2(db, "tamsu_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, sql_lower, nullptr, nullptr, nullptr);
}

}  // namespace tamsu::session

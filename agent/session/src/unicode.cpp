/*
 * Splits UTF-8 text into words without copying it, and gives SQL the same `to_lower` that C++
 * callers use, so both sides fold text alike.
 */
#include "unicode.hpp"

#include <sqlite3.h>

namespace tamsu::session::unicode {

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < s.size()) {
    // `next` moves `i` past the code point, so its first byte is kept here: a word ends before the
    // space, not after it.
    std::size_t start = i;
    char32_t cp = next(s, i);
    if (is_white_space(cp)) {
      if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

namespace {
void sql_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text is asked for before its length, so the length is that of the UTF-8 form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int size = sqlite3_value_bytes(argv[0]);
  std::string lowered = to_lower(std::string_view(text ? text : "", static_cast<std::size_t>(size)));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since `lowered` dies on return.
  sqlite3_result_text64(ctx, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
}  // namespace

int register_sql_functions(sqlite3* db) {
  return sqlite3_create_function_v2(db, "tamsu_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, sql_lower, nullptr, nullptr, nullptr);
}

}  // namespace tamsu::session::unicode

#pragma once
// The Unicode facilities the store needs, over UTF-8 text (invalid bytes are
// taken one by one as U+FFFD).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tamsu::session::unicode {

// Decodes the code point at s[i] and advances i.
char32_t next(std::string_view s, std::size_t& i);
void append(std::string& out, char32_t cp);
std::vector<char32_t> decode(std::string_view s);

bool is_white_space(char32_t cp);  // the White_Space property
bool is_alphanumeric(char32_t cp);  // Alphabetic or Numeric
bool is_numeric(char32_t cp);

// Full lower-casing of every code point.
std::string to_lower(std::string_view s);
// ASCII letters only.
std::string ascii_lower(std::string_view s);

// Number of extended grapheme clusters, and the byte length of the first `n`.
std::size_t grapheme_count(std::string_view s);
std::size_t grapheme_prefix_bytes(std::string_view s, std::size_t n);

// White_Space trimmed from both ends.
std::string_view trim_white_space(std::string_view s);
// Splits at runs of White_Space, dropping empty words.
std::vector<std::string_view> split_white_space(std::string_view s);

// Registers the SQL function tamsu_lower(text): `to_lower` of its argument.
// Returns the SQLite result code.
int register_sql_functions(sqlite3* db);

}  // namespace tamsu::session::unicode

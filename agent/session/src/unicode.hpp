#pragma once
// The Unicode facilities the store needs, over UTF-8 text (invalid bytes are
// taken one by one as U+FFFD).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/text/width.hpp"

struct sqlite3;

namespace tamsu::session::unicode {

// Decodes the code point at s[i] and advances i.
inline char32_t next(std::string_view s, std::size_t& i) { return core::text::next_char(s, i); }
inline void append(std::string& out, char32_t cp) { core::text::append_utf8(out, cp); }

using core::text::is_alphanumeric;
using core::text::is_numeric;
using core::text::is_white_space;

// Full lower-casing of every code point.
inline std::string to_lower(std::string_view s) { return core::text::to_lower_full(s); }
// ASCII letters only.
using core::text::ascii_lower;

// Number of extended grapheme clusters, and the byte length of the first `n`.
using core::text::grapheme_count;
using core::text::grapheme_prefix_bytes;

// White_Space trimmed from both ends.
inline std::string_view trim_white_space(std::string_view s) { return core::text::trim(s); }
// Splits at runs of White_Space, dropping empty words.
std::vector<std::string_view> split_white_space(std::string_view s);

// Registers the SQL function tamsu_lower(text): `to_lower` of its argument.
// Returns the SQLite result code.
int register_sql_functions(sqlite3* db);

}  // namespace tamsu::session::unicode

#pragma once
// Character-level helpers on UTF-8 text: Unicode white space, trimming,
// counting and cutting by characters, lower-casing.

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsu::tools::detail {

// The White_Space property.
bool is_unicode_space(char32_t c);

// Decodes the character starting at `i` and advances `i` past it; an invalid
// byte counts as one character U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i);

std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);

std::size_t char_count(std::string_view s);
// The first `n` characters.
std::string_view take_chars(std::string_view s, std::size_t n);

// Unicode lower case, character by character.
std::string to_lower_unicode(std::string_view s);
std::string to_lower_ascii(std::string_view s);

}  // namespace tamsu::tools::detail

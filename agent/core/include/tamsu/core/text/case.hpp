#pragma once
// Unicode letter case and character classes, code point by code point.

#include <string>
#include <string_view>

namespace tamsu::core::text {

// Simple (one-to-one) case mapping.
char32_t lower_char(char32_t cp);
char32_t upper_char(char32_t cp);

// Every well-formed character lower-cased one to one; broken bytes are kept
// as they are.
std::string lower_chars(std::string_view s);

// Full lower-casing: İ becomes i with a combining dot above and a capital
// sigma at the end of a word takes its final form. Broken bytes become U+FFFD.
std::string to_lower_full(std::string_view s);

bool is_letter(char32_t cp);        // general category L*
bool is_numeric(char32_t cp);       // Nd, Nl, No
bool is_alphanumeric(char32_t cp);  // a letter or numeric

}  // namespace tamsu::core::text

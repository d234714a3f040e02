/*
 * Gathers text helpers under the detail namespace, partly by bringing in names from core::text and
 * partly as small inline functions. The ASCII tests compare ranges directly, so the locale has no
 * effect on them.
 */
#pragma once
// Small byte and UTF-8 helpers shared by the provider sources.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::provider::detail {

using core::text::is_ascii_space;
using core::text::trim_ascii;

using core::text::ascii_iequals;
using core::text::ascii_lower;

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// substr stops at the end of a shorter string, which then compares unequal.
inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool ends_with(std::string_view s, std::string_view p) {
  // The size test must come first, because the unsigned subtraction would wrap around for a
  // shorter string.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
inline bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

using core::text::append_utf8;
using core::text::is_valid_utf8;
using core::text::next_char;
inline bool is_unicode_space(char32_t c) { return core::text::is_white_space(c); }

inline std::string_view trim_unicode(std::string_view s) { return core::text::trim(s); }

}  // namespace tamsu::provider::detail

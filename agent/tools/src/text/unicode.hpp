#pragma once
// Character-level helpers on UTF-8 text under the names the tools use; the
// decoding, White_Space and cutting rules are core's (core/text/utf8.hpp).

#include <cstddef>
#include <string>
#include <string_view>

#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tools::detail {

using core::text::char_count;
using core::text::next_char;
using core::text::take_chars;

inline bool is_unicode_space(char32_t c) { return core::text::is_white_space(c); }
inline std::string_view trim_unicode(std::string_view s) { return core::text::trim(s); }
inline std::string_view trim_unicode_start(std::string_view s) { return core::text::trim_start(s); }
inline std::string_view trim_unicode_end(std::string_view s) { return core::text::trim_end(s); }

// Unicode lower case, character by character.
inline std::string to_lower_unicode(std::string_view s) { return core::text::lower_chars(s); }
inline std::string to_lower_ascii(std::string_view s) { return core::text::ascii_lower(s); }

}  // namespace tamsu::tools::detail

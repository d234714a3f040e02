#pragma once
// Trimming, cutting and case of UTF-8 text, shared by the tools and the
// agent runtime. Characters are Unicode scalar values (an invalid byte counts
// as one).

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsu::tools::text {

// Lower case, character by character.
std::string to_lower(std::string_view text);
// The first character in upper case, the rest unchanged.
std::string capitalize_first(std::string_view text);

// The first `limit` characters (Unicode scalar values), then white space
// removed at both ends of that prefix; leading white space counts against
// the limit before it is removed.
std::string truncate_chars_trimmed(std::string_view text, std::size_t limit);

// Bytes decoded as UTF-8 (invalid sequences become U+FFFD), trimmed of white
// space at both ends.
std::string lossy_trimmed(std::string_view bytes);

}  // namespace tamsu::tools::text

#pragma once
// White-space handling on UTF-8 text for the agent-session code: Unicode
// White_Space, with a broken byte sequence taken as one non-space character.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamsu::core::agent_session::detail {

// Byte length of the character starting at s[i] (1 for a broken sequence).
std::size_t utf8_char_len(std::string_view s, std::size_t i);
// True when the character of `n` bytes starting at s[i] is white space.
bool is_space_at(std::string_view s, std::size_t i, std::size_t n);
// `s` without white space at both ends.
std::string_view trim(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace tamsu::core::agent_session::detail

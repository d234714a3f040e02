#pragma once
// Terminal cell widths (East Asian Width, zero-width classes) and extended
// grapheme clusters of UTF-8 text. Broken bytes count as U+FFFD, one cell.

#include <cstddef>
#include <string_view>
#include <vector>

namespace tamsu::core::text {

// Cells one code point takes: 0 for C0/C1 controls and DEL, for combining
// marks, enclosing marks and format characters; 2 for wide and fullwidth
// characters; 1 otherwise.
std::size_t char_width(char32_t cp);

// The Extended_Pictographic property (emoji and pictographs, whether or not
// they show as emoji by default).
bool is_extended_pictographic(char32_t cp);

// Sum of `char_width` over plain text (no escape sequences are recognised).
std::size_t text_width(std::string_view s);

// Byte offset just past the grapheme cluster that starts at s[i].
std::size_t next_grapheme_end(std::string_view s, std::size_t i);

// The clusters of `s` in order, as views into it.
std::vector<std::string_view> graphemes(std::string_view s);

std::size_t grapheme_count(std::string_view s);
// Byte length of the first `n` clusters.
std::size_t grapheme_prefix_bytes(std::string_view s, std::size_t n);

}  // namespace tamsu::core::text

/*
 * Measures text in display columns and in grapheme clusters, using the utf8proc tables. The
 * cluster functions all walk with next_grapheme_end, while text_width adds up single code points
 * and pays no heed to clusters.
 */
#include "tamsu/core/text/width.hpp"

#include <utf8proc.h>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::text {

// Controls, 127 to 159 included, take no column; the ASCII range is answered without a table
// lookup.
std::size_t char_width(char32_t cp) {
  if (cp < 32) return 0;
  if (cp < 127) return 1;
  if (cp < 160) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : static_cast<std::size_t>(w);
}

bool is_extended_pictographic(char32_t cp) {
  if (cp > 0x10FFFF) return false;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

// "e" followed by the combining accent U+0301 adds 1 and 0.
std::size_t text_width(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      width += char_width(c);
      ++i;
    } else {
      width += char_width(next_char(s, i));
    }
  }
  return width;
}

std::size_t next_grapheme_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  // The break rules look further back than one pair, as for flags made of two regional indicators,
  // so the state must last through the cluster. It starts fresh here, so `i` should be a cluster
  // boundary.
  utf8proc_int32_t state = 0;
  char32_t prev = next_char(s, i);
  while (i < s.size()) {
    std::size_t at = i;
    char32_t cp = next_char(s, i);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp),
                                         &state)) {
      // `cp` opens the next cluster, so the end is where it began, not where `i` now stands.
      return at;
    }
    prev = cp;
  }
  return s.size();
}

std::vector<std::string_view> graphemes(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t end = next_grapheme_end(s, i);
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::size_t grapheme_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i = next_grapheme_end(s, i)) ++n;
  return n;
}

// Returns the whole size when there are fewer than `n` clusters.
std::size_t grapheme_prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i = next_grapheme_end(s, i);
  return i;
}

}  // namespace tamsu::core::text

/*
 * Maps and classifies Unicode characters through utf8proc and lowercases UTF-8 text in two ways.
 * `lower_chars` maps character by character and keeps broken bytes, while `to_lower_full` also
 * covers a mapping to two characters and one that depends on the neighbouring letters.
 */
#include "tamsu/core/text/case.hpp"

#include <utf8proc.h>

#include <vector>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::text {

char32_t lower_char(char32_t cp) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))); }

char32_t upper_char(char32_t cp) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))); }

std::string lower_chars(std::string_view s) {
  std::string out;
  // A first guess, not a bound: U+023A takes two bytes and its lowercase U+2C65 takes three.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    // A byte that starts no valid sequence is copied unchanged, so broken input is not replaced
    // here.
    if (sequence_length(s, i) == 0) {
      out.push_back(s[i++]);
      continue;
    }
    append_utf8(out, lower_char(next_char(s, i)));
  }
  return out;
}

std::string to_lower_full(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(s);
  // The sigma rule looks one character back and one ahead, so the text is decoded in full first.
  std::vector<char32_t> cps;
  cps.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) cps.push_back(next_char(s, i));
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    char32_t cp = cps[k];
    if (cp == 0x130) {  // İ: i followed by a combining dot above
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
    } else if (cp == 0x3A3) {  // Σ: final form at the end of a word
      // In "ΟΔΟΣ" the last Σ follows a letter and precedes none, so it becomes ς; a Σ standing
      // alone becomes σ. Only the direct neighbours count.
      bool after_letter = k > 0 && is_letter(cps[k - 1]);
      bool before_letter = k + 1 < cps.size() && is_letter(cps[k + 1]);
      append_utf8(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, lower_char(cp));
    }
  }
  return out;
}

bool is_letter(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // Relies on utf8proc numbering its five letter categories, LU to LO, without a gap.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool is_numeric(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // Wider than the decimal digits: Ⅷ (NL) and ½ (NO) count too.
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

bool is_alphanumeric(char32_t cp) { return is_letter(cp) || is_numeric(cp); }

}  // namespace tamsu::core::text

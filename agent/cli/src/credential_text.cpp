/*
 * Finds ASCII and multi-byte white space at byte positions of UTF-8 text and uses it to trim both
 * ends without copying. space_at reads forward from an index, space_before looks for a character
 * that ends at an index, and trim runs the first, then the second. The UTF-8 check stands apart
 * from these and also filters what env_text returns.
 */
#include "credential_text.hpp"

#include "tamsu/core/env.hpp"
#include "tamsu/core/time.hpp"

namespace tamsu::cli::detail {

namespace {

unsigned char byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The multi-byte White_Space characters: U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t multibyte_space(std::string_view s, std::size_t i) {
  // The subtraction is unsigned, so callers must pass i < s.size(); space_at checks this first.
  std::size_t left = s.size() - i;
  if (left >= 2 && byte(s, i) == 0xC2 && (byte(s, i + 1) == 0x85 || byte(s, i + 1) == 0xA0)) return 2;
  if (left < 3) return 0;
  unsigned char a = byte(s, i), b = byte(s, i + 1), c = byte(s, i + 2);
  if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
  if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
  if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF) && c >= 0x80) return 3;
  if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
  return 0;
}

}  // namespace

std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  unsigned char c = byte(s, i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  return c >= 0x80 ? multibyte_space(s, i) : 0;
}

std::size_t space_before(std::string_view s, std::size_t end) {
  // The spaces known here take one to three bytes, and the length must equal n exactly. For U+3000
  // (E3 80 80), n = 1 and n = 2 land on continuation bytes and give 0, then n = 3 matches.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (space_at(s, end - n) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (std::size_t n = space_at(s, begin)) begin += n;
  std::size_t end = s.size();
  // For blank text begin has already reached the end, so the loop is skipped and the view is
  // empty.
  while (end > begin) {
    std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = byte(s, i);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((byte(s, i + k) & 0xC0) != 0x80) return false;
    }
    if (n >= 3) {
      unsigned char d = byte(s, i + 1);
      // Limits on the second byte that depend on the lead byte: E0 and F0 rule out overlong forms,
      // ED rules out surrogates and F4 rules out values above U+10FFFF.
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) {
        return false;
      }
    }
    i += n;
  }
  return true;
}

std::int64_t now_ms() { return core::time::Instant::now().unix_millis(); }

std::optional<std::string> env_text(const std::string& name) {
  auto value = core::env::get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tamsu::cli::detail

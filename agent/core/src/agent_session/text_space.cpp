/*
 * Measures, decodes and classifies UTF-8 characters so that text can be trimmed of Unicode white
 * space. Callers take a length from utf8_char_len first and pass it on, since decoding relies on
 * that many bytes being present.
 */
#include "agent_session/text_space.hpp"

namespace tamsu::core::agent_session::detail {

namespace {

std::uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    // Bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, the no-break space.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::size_t utf8_char_len(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  // Leads C0, C1 and F5 upwards never begin valid UTF-8, so they keep length 1.
  if (lead >= 0xF0 && lead <= 0xF4) n = 4;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
  else if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  if (n == 1 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool is_space_at(std::string_view s, std::size_t i, std::size_t n) {
  // A lone byte from 0x80 up is a broken piece; decoded as it stands, 0x85 or 0xA0 would pass for
  // white space.
  if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return is_white_space(decode(s, i, n));
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = utf8_char_len(s, begin);
    if (!is_space_at(s, begin, n)) break;
    begin += n;
  }
  // Scans forwards because characters vary in length; end follows the last non-space one. For "  a
  // b " begin is 2 and end goes 3, then 5, giving "a b".
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const std::size_t n = utf8_char_len(s, i);
    if (!is_space_at(s, i, n)) end = i + n;
    i += n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tamsu::core::agent_session::detail

/*
 * Lower-cases UTF-8 text, either by Unicode mapping or for ASCII letters alone, without failing on
 * malformed bytes.
 */
#include "text/unicode.hpp"

#include <utf8proc.h>

namespace tamsu::tools::detail {

std::string to_lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes skip decoding and the utf8proc lookup.
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = next_char(s, i);
    // A replacement character that consumed one byte signals malformed input; the original byte is
    // copied, so the data survives unaltered.
    if (cp == 0xFFFD && i - start == 1) {
      out.append(s.substr(start, 1));
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tamsu::tools::detail

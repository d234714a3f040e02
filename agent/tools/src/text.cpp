#include "tamsu/tools/text.hpp"

namespace tamsu::tools {

namespace {
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::size_t safe_char_boundary_at_or_before(std::string_view text, std::size_t index) {
  if (index >= text.size()) return index;
  // A character has at most three continuation bytes.
  std::size_t i = index;
  while (i > 0 && index - i < 3 && is_continuation(static_cast<unsigned char>(text[i]))) --i;
  return is_continuation(static_cast<unsigned char>(text[i])) ? index : i;
}

std::size_t safe_char_boundary_at_or_after(std::string_view text, std::size_t index) {
  if (index >= text.size()) return index;
  std::size_t i = index;
  while (i < text.size() && i - index < 3 && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

LimitedResults format_limited_results(const std::vector<std::string>& items, std::string_view empty_text,
                                      std::uint64_t limit) {
  LimitedResults out;
  if (items.empty()) {
    out.text = empty_text;
  } else {
    std::size_t total = 0;
    for (const auto& item : items) total += item.size() + 1;
    out.text.reserve(total + 64);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.text.push_back('\n');
      out.text += items[i];
    }
  }
  out.truncated = items.size() >= limit;
  if (out.truncated) out.text += "\n\n[Results truncated at " + std::to_string(limit) + " matches]";
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Copy a run of ASCII at once.
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // A maximal valid prefix of a sequence is replaced by one U+FFFD.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      auto b = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++k;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

}  // namespace tamsu::tools

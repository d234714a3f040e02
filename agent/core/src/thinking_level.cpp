#include "tamsu/core/thinking_level.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::core {
namespace {

bool is_unicode_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the well-formed UTF-8 sequence starting at `s[i]`, with its code
// point; 0 when the bytes there are not one.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_at(s, start, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: find the start of the last sequence (at most 4 bytes back).
  while (!s.empty()) {
    std::size_t begin = s.size() - 1;
    while (begin > 0 && s.size() - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    std::uint32_t cp = 0;
    std::size_t len = decode_at(s, begin, cp);
    if (len == 0 || begin + len != s.size() || !is_unicode_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

constexpr std::array<std::string_view, 16> kJsonNames = {
    "off",         "auto",       "default",    "thinking", "minimal", "low",    "medium", "high",
    "Extra High",  "extra high", "extra-high", "extra_high", "x-high", "xHigh", "xhigh", "max",
};
constexpr std::array<ThinkingLevel, 16> kJsonLevels = {
    ThinkingLevel::Off,   ThinkingLevel::Default, ThinkingLevel::Default, ThinkingLevel::Default,
    ThinkingLevel::Minimal, ThinkingLevel::Low,   ThinkingLevel::Medium,  ThinkingLevel::High,
    ThinkingLevel::XHigh, ThinkingLevel::XHigh,   ThinkingLevel::XHigh,   ThinkingLevel::XHigh,
    ThinkingLevel::XHigh, ThinkingLevel::XHigh,   ThinkingLevel::XHigh,   ThinkingLevel::Max,
};

}  // namespace

std::optional<ThinkingLevel> parse_thinking_level(std::string_view text) {
  std::string folded;
  for (char c : trim_white_space(text)) {
    if (c == ' ' || c == '-' || c == '_') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (folded == "off") return ThinkingLevel::Off;
  if (folded == "auto" || folded == "default" || folded == "thinking") return ThinkingLevel::Default;
  if (folded == "minimal") return ThinkingLevel::Minimal;
  if (folded == "low") return ThinkingLevel::Low;
  if (folded == "medium") return ThinkingLevel::Medium;
  if (folded == "high") return ThinkingLevel::High;
  if (folded == "xhigh" || folded == "extrahigh") return ThinkingLevel::XHigh;
  if (folded == "max" || folded == "maximum") return ThinkingLevel::Max;
  return std::nullopt;
}

std::string_view thinking_level_name(ThinkingLevel level) {
  switch (level) {
    case ThinkingLevel::Off: return "off";
    case ThinkingLevel::Default: return "default";
    case ThinkingLevel::Minimal: return "minimal";
    case ThinkingLevel::Low: return "low";
    case ThinkingLevel::Medium: return "medium";
    case ThinkingLevel::High: return "high";
    case ThinkingLevel::XHigh: return "xhigh";
    case ThinkingLevel::Max: return "max";
  }
  return "off";
}

ThinkingLevel read_thinking_level(const json::Value& value) {
  return kJsonLevels[json::read_enum(value, kJsonNames, "enum ThinkingLevel")];
}

void write_thinking_level(json::Writer& writer, ThinkingLevel level) {
  writer.string(thinking_level_name(level));
}

}  // namespace tamsu::core

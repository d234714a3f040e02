/*
 * Reads UUIDs written as 32 bare digits, hyphenated, in braces or with a urn:uuid: prefix, and
 * writes them hyphenated in lower case. The length selects the form, any wrapping is cut off, and
 * one digit parser handles the rest. The result keeps the original text beside the 16 bytes.
 */
#include "tamsu/desktop/chat/uuid_text.hpp"

namespace tamsu::desktop::chat {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits, with hyphens exactly at the group boundaries when `hyphens`.
std::optional<std::array<std::uint8_t, 16>> digits(std::string_view text, bool hyphens) {
  if (text.size() != (hyphens ? 36U : 32U)) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair fills the high half: "a7" gives 0xA0, then 0xA7.
    out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return out;
}

}  // namespace

std::string UuidText::hyphenated() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte indexes 4, 6, 8 and 10 match text positions 8, 13, 18 and 23 in the parser.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<UuidText> read_uuid_text(std::string_view text) {
  std::optional<std::array<std::uint8_t, 16>> bytes;
  if (text.size() == 32) {
    bytes = digits(text, false);
  } else if (text.size() == 36) {
    bytes = digits(text, true);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    bytes = digits(text.substr(1, 36), true);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    // The prefix takes 9 of the 45 characters and must be lower case, unlike the digits.
    bytes = digits(text.substr(9), true);
  }
  if (!bytes) return std::nullopt;
  return UuidText{*bytes, std::string(text)};
}

bool is_uuid_text(std::string_view text) { return read_uuid_text(text).has_value(); }

}  // namespace tamsu::desktop::chat

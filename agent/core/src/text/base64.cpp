#include "tamsu/core/text/base64.hpp"

#include <array>
#include <cstdint>

namespace tamsu::core::text {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (std::size_t rest = in.size() - i) {
    std::uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

// The value of one character of `alphabet`'s last two (62 and 63) and the
// letters and digits both alphabets share; -1 for any other character.
int digit_value(char c, std::string_view alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == alphabet[62]) return 62;
  if (c == alphabet[63]) return 63;
  return -1;
}

}  // namespace

std::string encode_base64(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string encode_base64url(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::string> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  // Envelopes of cached chat messages are decoded by the thousand: one table
  // lookup per character, written into a buffer sized once.
  static const auto kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kUrlSafe.size(); ++i)
      values[static_cast<unsigned char>(kUrlSafe[i])] = static_cast<std::int8_t>(i);
    return values;
  }();
  std::string out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1), '\0');
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t at = 0;
  for (char c : text) {
    const int v = kValues[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out[at++] = static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> decode_base64url_strict(std::string_view text) {
  auto out = decode_base64url(text);
  if (!out) return std::nullopt;
  // Two characters carry one byte and leave 4 bits over, three carry two and leave 2.
  const std::size_t rest = text.size() % 4;
  if (rest == 0) return out;
  const int unused_mask = rest == 2 ? 0x0F : 0x03;
  if ((digit_value(text.back(), kUrlSafe) & unused_mask) != 0) return std::nullopt;
  return out;
}

bool is_canonical_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t body = text.size() - pad;
  for (std::size_t i = 0; i < body; ++i) {
    if (digit_value(text[i], kStandard) < 0) return false;
  }
  // The unused low bits of the last character before the padding must be zero.
  if (pad == 1 && (digit_value(text[body - 1], kStandard) & 0x03) != 0) return false;
  if (pad == 2 && (digit_value(text[body - 1], kStandard) & 0x0F) != 0) return false;
  return true;
}

}  // namespace tamsu::core::text

/*
 * Decides which image URLs may be requested and which IP addresses count as public, and brings
 * digests and media types into one form. URL validation applies the address rule only to hosts
 * written as IP literals. Any other name passes without its addresses being known, so they must be
 * checked with is_public_remote_ip after the lookup.
 */
#include "tamsu/desktop/remote_image/url_rules.hpp"

#include <array>
#include <cstdint>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::remote_image {

namespace {

using tools::web::IpAddress;

struct Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

constexpr std::array<Range, 14> kRefusedV4 = {{
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 2, 0), 24},
    {v4(192, 88, 99, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 3},
}};

bool public_v4(const std::uint8_t* b) {
  std::uint32_t value = v4(b[0], b[1], b[2], b[3]);
  for (const auto& range : kRefusedV4) {
    std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
    if ((value & mask) == range.base) return false;
  }
  return true;
}

bool public_v6(const std::array<std::uint8_t, 16>& b) {
  std::array<std::uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && (g[5] == 0 || g[5] == 0xffff)) {
    return public_v4(&b[12]);
  }
  if (g[0] == 0x64 && g[1] == 0xff9b && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0) return public_v4(&b[12]);
  if (g[0] == 0x64 && g[1] == 0xff9b && g[2] == 1) return false;
  // Only 2000::/3 goes further, so unique local, link-local and multicast addresses need no lines
  // of their own.
  if (g[0] < 0x2000 || g[0] > 0x3fff) return false;
  // Refuses 2001::/23, where the second group runs from 0 to 0x01ff.
  if (g[0] == 0x2001 && g[1] < 0x0200) return false;
  if (g[0] == 0x2001 && g[1] == 0x0db8) return false;
  if (g[0] == 0x2002) return false;
  if (g[0] == 0x3fff && g[1] < 0x1000) return false;
  return true;
}

bool refused_host(const std::string& host) {
  std::string lower = core::text::ascii_lower(host);
  if (lower == "localhost") return true;
  if (lower.size() >= 6 && lower.ends_with(".local")) return true;
  auto address = IpAddress::parse(host);
  // A name that is not an IP literal gives false here, meaning not refused.
  return address && !is_public_remote_ip(*address);
}

}  // namespace

bool is_public_remote_ip(const IpAddress& address) {
  return address.v6 ? public_v6(address.bytes) : public_v4(address.bytes.data());
}

Checked<tools::web::Url> validated_remote_image_url(std::string_view text) {
  auto url = tools::web::Url::parse_whatwg(core::text::trim(text));
  if (!url) return Sentence{"Avatar image URL is invalid."};
  if (url->scheme() != "https") return Sentence{"Avatar image URL must use HTTPS."};
  if (!url->username().empty() || url->password()) return Sentence{"Avatar image URL must not contain credentials."};
  if (!url->host() || url->host()->empty()) return Sentence{"Avatar image URL is missing a host."};
  if (refused_host(*url->host())) return Sentence{"Avatar image URL must use a public host."};
  return *std::move(url);
}

// Trims and lowercases first, so a digest pasted in capitals is accepted. Anything other than
// exactly 64 hex digits gives nothing.
std::optional<std::string> validated_expected_sha256(std::string_view text) {
  std::string digest = core::text::ascii_lower(core::text::trim(text));
  bool hex = digest.size() == 64;
  for (char c : digest) hex = hex && (core::text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'));
  if (!hex) return std::nullopt;
  return digest;
}

}  // namespace tamsu::desktop::remote_image

namespace tamsu::desktop::remote_image::cache {

std::optional<std::string> supported_image_media_type(std::string_view value) {
  // Parameters are cut at the first semicolon, so "Image/PNG; q=1" becomes "image/png". Without a
  // semicolon, find gives npos and the whole value is kept.
  std::string type = core::text::ascii_lower(core::text::trim(value.substr(0, value.find(';'))));
  if (type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp" ||
      type == "image/avif" || type == "image/x-icon") {
    return type;
  }
  // Aliases fold into one spelling, so callers can compare types as plain text.
  if (type == "image/jpg") return "image/jpeg";
  if (type == "image/vnd.microsoft.icon") return "image/x-icon";
  return std::nullopt;
}

}  // namespace tamsu::desktop::remote_image::cache

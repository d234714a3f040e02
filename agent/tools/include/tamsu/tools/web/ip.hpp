#pragma once
// IP addresses as the public-address guard judges them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace tamsu::tools::web {

struct IpAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  // A dotted-quad IPv4 or a textual IPv6 address (without brackets).
  static std::optional<IpAddress> parse(std::string_view text);
  static std::optional<IpAddress> from_sockaddr(const sockaddr* address, unsigned length);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

}  // namespace tamsu::tools::web

/*
 * Converts IP addresses between text, socket structures and one value type that holds
 * network-order bytes and a v6 flag. An IPv4 address fills the first four bytes, and the flag
 * tells to_string which family to format.
 */
#include "tamsu/tools/web/ip.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tamsu::tools::web {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  // An embedded NUL would end the C string early, so inet_pton would judge only the part before
  // it.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IpAddress ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(ip.bytes.data(), &v4, 4);
    return ip;
  }
  in6_addr v6{};
  // A zone index ("fe80::1%eth0") is no address text of a URL host.
  if (s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address, unsigned length) {
  if (address == nullptr) return std::nullopt;
  IpAddress ip;
  // The length is tested before the cast, so a structure too short for its family yields no
  // address rather than a read past its end.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace tamsu::tools::web

#pragma once
// The images' network pointed at an HTTPS fake on 127.0.0.1: the host
// img.test resolves to it and counts as public, and the fake's own
// certificate authority is trusted.

#include <string>
#include <variant>
#include <vector>

#include "tamsu/desktop/remote_image/network.hpp"
#include "tamsu/testing/fake_tls_server.hpp"

namespace tamsu::desktop::remote_image::test {

using tamsu::tools::web::IpAddress;

inline const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);

inline ImageNetworkOptions loopback_options(const tamsu::testing::FakeTlsServer& server) {
  ImageNetworkOptions o;
  o.resolver = [](const std::string& host,
                  std::uint16_t port) -> std::variant<std::vector<SocketAddress>, std::string> {
    if (host == "img.test") return std::vector<SocketAddress>{{kLoopback, port}};
    return std::string("unknown host");
  };
  o.is_public = [](const IpAddress& ip) { return ip == kLoopback; };
  o.ca_file = server.ca_file();
  return o;
}

}  // namespace tamsu::desktop::remote_image::test

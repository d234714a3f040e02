/*
 * Keeps web requests on public addresses in two stages. validate_url judges the text of the URL
 * without any lookup: scheme, credentials, port and the spelling of the host. A harmless-looking
 * name can still resolve to a private address, so client_with_policy attaches a PublicResolver,
 * which looks names up through its policy and refuses the whole answer if one address fails. The
 * range tests behind public_ip decide about address literals.
 */
#include "tamsu/tools/web/public.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include "tamsu/tools/blocking.hpp"
#include "web/client_state.hpp"

namespace tamsu::tools::web::public_ {

using core::TamsuError;

// One fixed sentence for the refusals, so the caller is not told which rule was broken.
core::TamsuError denied() { return TamsuError::tool(std::string(kDenialSentence)); }

namespace {

bool in_v4(const IpAddress& ip, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix) {
  std::uint32_t addr = (std::uint32_t{ip.bytes[0]} << 24) | (std::uint32_t{ip.bytes[1]} << 16) |
                       (std::uint32_t{ip.bytes[2]} << 8) | std::uint32_t{ip.bytes[3]};
  std::uint32_t net = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | std::uint32_t{d};
  // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case for prefix 0.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == (net & mask);
}

bool public_v4(const IpAddress& ip) {
  struct Range {
    std::uint8_t a, b, c, d;
    int prefix;
  };
  static constexpr Range kBlocked[] = {
      {0, 0, 0, 0, 8},     {10, 0, 0, 0, 8},      {100, 64, 0, 0, 10},  {127, 0, 0, 0, 8},    {169, 254, 0, 0, 16},
      {172, 16, 0, 0, 12}, {192, 0, 0, 0, 24},    {192, 0, 2, 0, 24},   {192, 88, 99, 0, 24}, {192, 168, 0, 0, 16},
      {198, 18, 0, 0, 15}, {198, 51, 100, 0, 24}, {203, 0, 113, 0, 24}, {224, 0, 0, 0, 3},
  };
  for (const auto& r : kBlocked) {
    if (in_v4(ip, r.a, r.b, r.c, r.d, r.prefix)) return false;
  }
  return true;
}

bool public_v6(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if ((b[0] & 0xE0) != 0x20) return false;                                         // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] <= 0x01) return false;                  // 2001::/23
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  if (b[0] == 0x20 && b[1] == 0x02) return false;                                  // 2002::/16
  if (b[0] == 0x3f && b[1] == 0xff) return false;                                  // 3fff::/16
  return true;
}

}  // namespace

bool public_ip(const IpAddress& address) { return address.v6 ? public_v6(address) : public_v4(address); }

void validate_url(const Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") throw denied();
  if (!url.username().empty() || url.password().has_value()) throw denied();
  auto port = url.port_or_known_default();
  // A URL without a port counts as 80 or 443 by its scheme. The port need not fit the scheme: http
  // on 443 passes, 8080 is refused.
  if (!port || (*port != 80 && *port != 443)) throw denied();
  if (!url.host() || url.host()->empty()) throw denied();
  std::string_view host = *url.host();
  std::string_view bare = host;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  // A literal is settled here, because the name rules below do not fit it: an IPv6 literal has no
  // dot.
  if (auto ip = IpAddress::parse(bare)) {
    if (!public_ip(*ip)) throw denied();
    return;
  }
  std::string_view name = host;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.find('.') == std::string_view::npos) throw denied();
  if (name.ends_with(".localhost") || name.ends_with(".local")) throw denied();
}

std::vector<IpAddress> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), "0", &hints, &list);
  if (rc != 0) {
    throw TamsuError::tool(std::string("failed to lookup address information: ") + gai_strerror(rc));
  }
  std::vector<IpAddress> out;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (auto ip = IpAddress::from_sockaddr(p->ai_addr, static_cast<unsigned>(p->ai_addrlen))) out.push_back(*ip);
  }
  freeaddrinfo(list);
  return out;
}

std::vector<IpAddress> PublicResolver::resolve_blocking(const std::string& host) const {
  std::vector<IpAddress> addresses = policy_.lookup(host);
  if (addresses.empty()) throw denied();
  // One refused address rejects the set even when the others are public, so a caller may connect
  // to whichever entry it likes.
  for (const auto& a : addresses) {
    if (!policy_.address_allowed(a)) throw denied();
  }
  return addresses;
}

// The job owns copies of the resolver and the host name, so it does not depend on this object
// living until the lookup ends.
asio::awaitable<std::vector<IpAddress>> PublicResolver::resolve(std::string host) const {
  // Named, not a temporary inside the co_await (g++ 12 would destroy it twice).
  auto job = [copy = *this, host = std::move(host)] { return copy.resolve_blocking(host); };
  co_return co_await run_blocking(std::move(job));
}

WebClient client_with_policy(std::chrono::milliseconds timeout, std::size_t redirect_limit, GuardPolicy policy) {
  try {
    auto state = detail::make_client_state(timeout, redirect_limit);
    state->guard = std::make_shared<const PublicResolver>(std::move(policy));
    return WebClient(std::move(state));
  } catch (const std::exception& e) {
    throw TamsuError::tool(std::string("Could not create public web client: ") + e.what());
  }
}

WebClient client(std::chrono::milliseconds timeout, std::size_t redirect_limit) {
  return client_with_policy(timeout, redirect_limit, GuardPolicy{});
}

}  // namespace tamsu::tools::web::public_

#pragma once
// The public-address guard for requests made by someone other than the owner
// in a shared conversation: only public HTTP(S) endpoints may be reached.
//
// The address text is checked (by the caller for the first URL, by the
// redirect policy for every later one), every host name is resolved by the
// guard itself and refused when any answer is not public, the connection is
// pinned to the approved addresses, no proxy is used, and the address of
// every socket is checked again as it is opened.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/tools/web/client.hpp"
#include "tamsu/tools/web/ip.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::tools::web::public_ {

inline constexpr std::string_view kDenialSentence =
    "Shared web requests require a public HTTP(S) endpoint; local and private-network access is not authorized";

// The Tool error carrying the denial sentence.
core::TamsuError denied();

// Loopback, private, link-local, shared, documentation, benchmarking,
// multicast and reserved ranges are not public; of IPv6 only global unicast
// outside the special blocks is, never an IPv4-mapped or -compatible address.
bool public_ip(const IpAddress& address);

// Scheme http(s), no credentials, port 80 or 443, a host; an address literal
// must be public, a name must have a dot and must not end in ".localhost" or
// ".local". Throws denied() otherwise.
void validate_url(const Url& url);

// The operating system's answer for a name (port 0), in its order. Throws a
// Tool error with the lookup's own text when the lookup fails.
std::vector<IpAddress> system_lookup(const std::string& host);

// What the guard consults. The defaults are the system resolver, public_ip
// and validate_url; tests put in their own.
struct GuardPolicy {
  std::function<std::vector<IpAddress>(const std::string& host)> lookup = system_lookup;
  std::function<bool(const IpAddress&)> address_allowed = public_ip;
  // Throws to refuse a redirect target.
  std::function<void(const Url&)> check_url = validate_url;
};

// Resolves names through the policy's lookup and refuses an answer that is
// empty or holds any address the policy does not allow.
class PublicResolver {
 public:
  explicit PublicResolver(GuardPolicy policy = {}) : policy_(std::move(policy)) {}

  // On the blocking pool; the addresses of the name, or a TamsuError.
  asio::awaitable<std::vector<IpAddress>> resolve(std::string host) const;
  // The same, on the calling thread.
  std::vector<IpAddress> resolve_blocking(const std::string& host) const;

  const GuardPolicy& policy() const { return policy_; }

 private:
  GuardPolicy policy_;
};

// The guarded client. It follows at most `redirect_limit - 1` redirects:
// every target passes the policy's URL check first, and a chain that has
// already requested `redirect_limit` URLs fails with "Too many redirects".
// "Could not create public web client: {error}".
WebClient client(std::chrono::milliseconds timeout, std::size_t redirect_limit);
WebClient client_with_policy(std::chrono::milliseconds timeout, std::size_t redirect_limit, GuardPolicy policy);

}  // namespace tamsu::tools::web::public_

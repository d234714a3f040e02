/*
 * Fetches a remote image while keeping each connection on IP addresses that passed the
 * public-address rule. A download resolves the host, checks the addresses, takes a pooled client
 * for that origin and address set, and sends the request with redirects turned off, so that each
 * redirect target is validated and resolved afresh. The final response must then pass checks on
 * length, media type and, when given, digest. One deadline spans the requests and the body. The
 * client pool is shared between calls under a mutex, and the process-wide options have to be set
 * before the process-wide network is first used.
 */
#include "tamsu/desktop/remote_image/network.hpp"
#include "tamsu/core/text/digest.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tamsu::desktop::remote_image {

namespace {

using tools::web::IpAddress;
using tools::web::Url;

// Counts the redirects followed after the first request, so one download sends at most four
// requests.
constexpr int kMostRedirects = 3;

std::string address_text(const SocketAddress& a) {
  return a.ip.v6 ? "[" + a.ip.to_string() + "]:" + std::to_string(a.port)
                 : a.ip.to_string() + ":" + std::to_string(a.port);
}

// Orders IPv4 before IPv6, then by bytes, then by port. The order is total, so one set of
// addresses sorts to one sequence and gives one pool key.
bool address_less(const SocketAddress& a, const SocketAddress& b) {
  if (a.ip.v6 != b.ip.v6) return !a.ip.v6;
  if (a.ip.bytes != b.ip.bytes) return a.ip.bytes < b.ip.bytes;
  return a.port < b.port;
}

// An explicit port wins over the scheme's default. A scheme other than http or https without a
// port gives nothing, which the resolving step reports as an unusable port.
std::optional<std::uint16_t> port_of(const Url& url) {
  if (url.port()) return url.port();
  if (url.scheme() == "https") return 443;
  if (url.scheme() == "http") return 80;
  return std::nullopt;
}

std::chrono::milliseconds left(Deadline deadline) {
  auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - std::chrono::steady_clock::now());
  // The cast drops fractions, so 0.4 ms left would become 0, and a passed deadline would become
  // negative. Both are raised to 1 ms, so the request gets a positive timeout and fails soon.
  return std::max(rest, std::chrono::milliseconds(1));
}

}  // namespace

Resolver system_resolver() {
  return [](const std::string& host, std::uint16_t port) -> std::variant<std::vector<SocketAddress>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // A failed lookup hands over no list, so there is nothing to free on this path.
    if (rc != 0) return std::string(gai_strerror(rc));
    std::vector<SocketAddress> addresses;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      auto ip = IpAddress::from_sockaddr(ai->ai_addr, static_cast<unsigned>(ai->ai_addrlen));
      if (!ip) continue;
      SocketAddress address{*ip, port};
      // Duplicates are dropped and the resolver's order is kept, because that order is later
      // handed on to the client.
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    freeaddrinfo(found);
    return addresses;
  };
}

bool is_visible_ascii_header(std::string_view value) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they lie below the
  // space, as positive ones above the tilde. An empty value passes.
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

ImageNetwork::ImageNetwork(ImageNetworkOptions options) : options_(std::move(options)) {}

Checked<std::vector<SocketAddress>> ImageNetwork::resolve_public_remote_image_addrs(const Url& url) const {
  if (!url.host() || url.host()->empty()) return Sentence{"Avatar image URL is missing a host."};
  auto port = port_of(url);
  if (!port) return Sentence{"Avatar image URL is missing a usable port."};
  std::vector<SocketAddress> addresses;
  // A host written as an IP address skips the resolver but still goes through the public check
  // below.
  if (auto literal = IpAddress::parse(*url.host())) {
    addresses.push_back({*literal, *port});
  } else {
    auto resolved = options_.resolver(*url.host(), *port);
    if (auto* error = std::get_if<std::string>(&resolved)) {
      return Sentence{"Unable to resolve avatar image host: " + *error};
    }
    addresses = std::get<std::vector<SocketAddress>>(std::move(resolved));
  }
  if (addresses.empty()) return Sentence{"Avatar image host did not resolve to an address."};
  // One refused address fails the whole host. Filtering it out instead would accept a name that
  // answers with a mix of public and private addresses.
  for (const auto& a : addresses) {
    if (!options_.is_public(a.ip)) return Sentence{"Avatar image URL must resolve only to public addresses."};
  }
  return addresses;
}

// The pool is ordered by use, with the least recently used client at the front. A hit moves its
// entry to the back, and a full pool drops the front.
Checked<core::http::HttpClient> ImageNetwork::pooled_remote_image_client(const Url& url,
                                                                         const std::vector<SocketAddress>& addresses) {
  if (!url.host() || url.host()->empty()) return Sentence{"Avatar image URL is missing a host."};
  // Sorting a copy lets two lookups that differ only in order share a client, and leaves the
  // caller's order as it was.
  std::vector<SocketAddress> sorted = addresses;
  std::sort(sorted.begin(), sorted.end(), address_less);
  // The addresses are part of the key, so a host that starts resolving to a different set gets a
  // new entry instead of the client made for the old set.
  std::string key = url.scheme() + "://" + *url.host() + ":" + std::to_string(port_of(url).value_or(0)) + ":";
  for (std::size_t i = 0; i < sorted.size(); ++i) key += (i ? "," : "") + address_text(sorted[i]);

  std::lock_guard lock(mutex_);
  for (auto it = pool_.begin(); it != pool_.end(); ++it) {
    if (it->first == key) {
      // The entry is moved out before the erase, which invalidates the iterator and shifts the
      // later entries.
      auto entry = std::move(*it);
      pool_.erase(it);
      pool_.push_back(std::move(entry));
      return pool_.back().second;
    }
  }
  try {
    core::http::HttpClientOptions client_options;
    client_options.ca_file = options_.ca_file;
    core::http::HttpClient client(client_options);
    // Eviction comes after the client has been built, so a constructor that throws costs the pool
    // nothing.
    if (pool_.size() >= kPoolSize) pool_.erase(pool_.begin());
    pool_.emplace_back(std::move(key), client);
    return client;
  } catch (const std::exception& e) {
    return Sentence{std::string("Unable to prepare avatar image request: ") + e.what()};
  }
}

std::vector<std::string> ImageNetwork::pool_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, client] : pool_) keys.push_back(key);
  return keys;
}

// Each pass of the loop resolves, pins and requests one URL, and a redirect only replaces the
// current URL for the next pass. The first URL is expected to have gone through
// validated_remote_image_url already. The timeout flag may be null and is only ever set to true,
// so the caller must start it at false.
Checked<ImageResponse> ImageNetwork::request_public_remote_image(const Url& url, Deadline deadline,
                                                                 const core::CancellationToken& cancel,
                                                                 bool* timed_out) {
  Url current = url;
  for (int attempt = 0; attempt <= kMostRedirects; ++attempt) {
    auto addresses = resolve_public_remote_image_addrs(current);
    if (auto* failure = failure_of(addresses)) return Sentence{*failure};
    const auto& pinned = std::get<std::vector<SocketAddress>>(addresses);
    auto client = pooled_remote_image_client(current, pinned);
    if (auto* failure = failure_of(client)) return Sentence{*failure};

    core::http::HttpRequest request;
    request.url = current.text();
    request.headers.add("User-Agent", std::string(kUserAgent));
    request.redirects = core::http::RedirectPolicy::None;
    // A proxy would open the final connection itself, and the address check below would then see
    // the proxy instead of the image host.
    request.no_proxy = true;
    // The time left is worked out again on each pass, so redirects share one budget instead of
    // each getting a full one.
    request.total_timeout = left(deadline);
    // The entry reads host, port, then the checked addresses separated by commas, with IPv6 in
    // brackets. An IP literal has no name to look up and needs none. Reading the host is valid
    // here because resolving has already refused a URL without one.
    if (!IpAddress::parse(*current.host())) {
      std::string entry = *current.host() + ":" + std::to_string(pinned.front().port) + ":";
      for (std::size_t i = 0; i < pinned.size(); ++i) {
        entry += (i ? "," : "") + (pinned[i].ip.v6 ? "[" + pinned[i].ip.to_string() + "]" : pinned[i].ip.to_string());
      }
      request.resolve.push_back(std::move(entry));
    }
    // Every socket goes to one of the checked addresses, and is checked again.
    request.allow_connect = [pinned, rule = options_.is_public](const sockaddr* address, unsigned length) {
      // The list and the rule are captured by copy, so this check does not depend on the loop's
      // locals. An address that cannot be read as an IP is refused.
      auto ip = IpAddress::from_sockaddr(address, length);
      if (!ip || !rule(*ip)) return false;
      // Only the IP is compared; the port plays no part in the match.
      return std::any_of(pinned.begin(), pinned.end(), [&](const SocketAddress& a) { return a.ip == *ip; });
    };
    auto sent = std::get<core::http::HttpClient>(client).send(std::move(request), cancel);
    if (!sent) {
      if (timed_out && sent.error().is_timeout()) *timed_out = true;
      return Sentence{"Unable to load avatar image: " + sent.error().message()};
    }
    core::http::HttpResponse response = sent.take_response();
    int status = response.status();
    if (status >= 300 && status <= 399) {
      // Attempts 0, 1 and 2 may follow a redirect. A redirect answered to attempt 3, the fourth
      // request, ends the download.
      if (attempt == kMostRedirects) return Sentence{"Avatar image redirected too many times."};
      auto location = response.headers().get("Location");
      if (!location || !is_visible_ascii_header(*location)) {
        return Sentence{"Avatar image redirect is missing a valid location."};
      }
      // A relative location is joined to the URL of this hop, not to the one first asked for.
      auto next = current.join(*location);
      if (!next) return Sentence{"Avatar image redirect URL is invalid."};
      // The target meets the same rules as a first URL, so a redirect to plain http or to
      // localhost stops here. Its addresses are checked at the top of the next pass.
      auto checked = validated_remote_image_url(next->text());
      if (auto* failure = failure_of(checked)) return Sentence{*failure};
      current = std::get<Url>(std::move(checked));
      continue;
    }
    if (status >= 400) {
      std::string reason = response.reason().empty() ? "" : " " + response.reason();
      return Sentence{fmt::format("Unable to load avatar image: HTTP status {}{}", status, reason)};
    }
    return ImageResponse{std::move(response), current};
  }
  return Sentence{"Avatar image redirected too many times."};
}

// Reads until the end of the body or the first failure. The cap holds whatever length the server
// declared, because it counts the bytes that arrive.
Checked<std::string> collect_bounded_remote_image_stream(core::http::HttpResponse& response, std::size_t cap,
                                                         std::string_view too_large, Deadline deadline,
                                                         bool* timed_out) {
  std::string body;
  while (true) {
    core::http::BodyChunk chunk = response.read(deadline.at);
    if (chunk.is_end()) return body;
    if (chunk.is_error()) {
      if (timed_out && chunk.error->is_timeout()) *timed_out = true;
      return Sentence{"Unable to read avatar image: " + chunk.error->message()};
    }
    // An empty chunk is not the end of the body; only is_end is.
    if (chunk.data.empty()) continue;
    // Tested before appending, so the body never grows past the cap. A body of exactly the cap's
    // size passes.
    if (body.size() + chunk.data.size() > cap) return Sentence{std::string(too_large)};
    body.append(chunk.data);
  }
}

// Checks that need only the headers come first, so a wrong type or a declared excess is refused
// before the body is read. The digest comes last because it needs all the bytes.
Checked<RemoteImagePayload> ImageNetwork::download_remote_image(const Url& url,
                                                                const std::optional<std::string>& expected_sha256,
                                                                const std::optional<std::string>& required_media_type,
                                                                Deadline deadline,
                                                                const core::CancellationToken& cancel,
                                                                bool* timed_out) {
  auto requested = request_public_remote_image(url, deadline, cancel, timed_out);
  if (auto* failure = failure_of(requested)) return Sentence{*failure};
  core::http::HttpResponse& response = std::get<ImageResponse>(requested).response;
  constexpr std::string_view kTooLarge = "Avatar image is larger than 2 MB.";
  if (auto length = response.content_length(); length && *length > kMaxImageBytes)
    return Sentence{std::string(kTooLarge)};
  auto content_type = response.headers().get("Content-Type");
  std::optional<std::string> media_type;
  if (content_type && is_visible_ascii_header(*content_type))
    media_type = cache::supported_image_media_type(*content_type);
  if (!media_type) return Sentence{"Avatar URL did not return a supported image."};
  // The response type is already in normalized form here, with image/jpg turned into image/jpeg,
  // so the required type must be written in that form too.
  if (required_media_type && *required_media_type != *media_type) {
    return Sentence{"Remote image response type did not match the catalog."};
  }
  auto body = collect_bounded_remote_image_stream(response, kMaxImageBytes, kTooLarge, deadline, timed_out);
  if (auto* failure = failure_of(body)) return Sentence{*failure};
  std::string& bytes = std::get<std::string>(body);
  // This is an exact text comparison, so the expected digest must use the same letter case as
  // sha256_hex.
  if (expected_sha256 && core::text::sha256_hex(bytes) != *expected_sha256) {
    return Sentence{"Remote image response failed integrity validation."};
  }
  return RemoteImagePayload{*std::move(media_type), std::move(bytes)};
}

namespace {

ImageNetworkOptions& process_image_network_options() {
  // Never deleted, so code still running while the process exits does not meet a destroyed object.
  static auto* options = new ImageNetworkOptions();
  return *options;
}

}  // namespace

// The network is built on the first call from a copy of the options, and that same object is
// returned from then on.
ImageNetwork& process_image_network() {
  static auto* network = new ImageNetwork(process_image_network_options());
  return *network;
}

// Call this before the first process_image_network call; later changes do not reach the network
// already built. No lock guards the options.
void set_process_image_network_options(ImageNetworkOptions options) {
  process_image_network_options() = std::move(options);
}

}  // namespace tamsu::desktop::remote_image

#pragma once
// Fetching someone else's image: the host resolved and every address checked,
// the connection pinned to those addresses (each socket checked again as it
// opens, never through a proxy), redirects followed by hand under the same
// rules, and the body read under a hard cap. The calls block: callers run
// them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/desktop/checked.hpp"
#include "tamsu/desktop/remote_image/url_rules.hpp"

namespace tamsu::desktop::remote_image {

inline constexpr std::size_t kMaxImageBytes = 2097152;
inline constexpr std::string_view kUserAgent = "Tamsu/0.0.2-beta.3";

struct RemoteImagePayload {
  std::string media_type;
  std::string bytes;
};

struct SocketAddress {
  tools::web::IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// The addresses of host and port, or the resolver's error text.
using Resolver =
    std::function<std::variant<std::vector<SocketAddress>, std::string>(const std::string& host, std::uint16_t port)>;
// The system resolver (getaddrinfo).
Resolver system_resolver();

struct ImageNetworkOptions {
  Resolver resolver = system_resolver();
  // Which addresses may be reached; tests admit loopback.
  std::function<bool(const tools::web::IpAddress&)> is_public = is_public_remote_ip;
  // Certificate authorities trusted in place of the system's (tests only).
  std::optional<std::filesystem::path> ca_file;
};

// A response whose status is below 300, with the URL that gave it.
struct ImageResponse {
  core::http::HttpResponse response;
  tools::web::Url url;
};

// When a request, its redirects and its body must be done; the calls set
// `timed_out` when it ended them.
struct Deadline {
  std::chrono::steady_clock::time_point at;
};

class ImageNetwork {
 public:
  static constexpr std::size_t kPoolSize = 16;

  explicit ImageNetwork(ImageNetworkOptions options = {});

  Checked<std::vector<SocketAddress>> resolve_public_remote_image_addrs(const tools::web::Url& url) const;
  Checked<core::http::HttpClient> pooled_remote_image_client(const tools::web::Url& url,
                                                             const std::vector<SocketAddress>& addresses);
  Checked<ImageResponse> request_public_remote_image(const tools::web::Url& url, Deadline deadline,
                                                     const core::CancellationToken& cancel, bool* timed_out = nullptr);
  Checked<RemoteImagePayload> download_remote_image(const tools::web::Url& url,
                                                    const std::optional<std::string>& expected_sha256,
                                                    const std::optional<std::string>& required_media_type,
                                                    Deadline deadline, const core::CancellationToken& cancel,
                                                    bool* timed_out = nullptr);

  // The pool's keys, least recently used first.
  std::vector<std::string> pool_keys() const;

 private:
  ImageNetworkOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, core::http::HttpClient>> pool_;
};

// The process's own, made at its first use with the options last set before
// (the defaults when none were).
ImageNetwork& process_image_network();
void set_process_image_network_options(ImageNetworkOptions options);

// Reads the body chunk by chunk into at most `cap` bytes; `too_large` is the
// sentence of a body above it.
Checked<std::string> collect_bounded_remote_image_stream(core::http::HttpResponse& response, std::size_t cap,
                                                         std::string_view too_large, Deadline deadline,
                                                         bool* timed_out = nullptr);

// Only tab and the visible ASCII characters with space.
bool is_visible_ascii_header(std::string_view value);

}  // namespace tamsu::desktop::remote_image

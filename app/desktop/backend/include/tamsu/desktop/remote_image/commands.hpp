#pragma once
// The remote image and emoji commands: the address checked, the cache read,
// the download under its time limit, the data URL, the cache written. Noto
// fetches take one of four permits first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/canonical_sessions/database_jobs.hpp"
#include "tamsu/desktop/checked.hpp"
#include "tamsu/desktop/remote_image/cache.hpp"
#include "tamsu/desktop/remote_image/network.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::remote_image {

struct FetchOptions {
  std::chrono::milliseconds download_limit{15000};
};

// Whole seconds since 1970 by the system clock; 0 before it.
std::uint64_t unix_seconds_now();

asio::awaitable<Checked<std::string>> fetch_remote_image_data_url(ImageNetwork& network, std::string address,
                                                                  std::optional<std::string> expected_sha256,
                                                                  const cache::RemoteImageCachePolicy& policy,
                                                                  FetchOptions options = {});

using Slots = canonical_sessions::database_jobs::JobSlots;

// The four permits of Noto fetches (a FIFO counting limiter).
std::shared_ptr<Slots> noto_slots();

struct RemoteImageServices {
  ImageNetwork& network;
  std::shared_ptr<Slots> noto = noto_slots();
  FetchOptions options{};
};

void register_commands(shell::CommandRegistry& registry, RemoteImageServices services);
// With the process's network.
void register_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::remote_image

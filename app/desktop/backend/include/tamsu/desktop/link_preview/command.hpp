#pragma once
// The link-preview command: the link checked by the remote-image rules, its
// host looked up (only to gate the rest), the native attempt under its
// limiter of four, and otherwise the page read through the pinned public
// request and scanned for its meta tags.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/canonical_sessions/database_jobs.hpp"
#include "tamsu/desktop/checked.hpp"
#include "tamsu/desktop/link_preview/metadata.hpp"
#include "tamsu/desktop/remote_image/network.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::link_preview {

inline constexpr std::size_t kMaxPageBytes = 262144;

// The native module's answer for a URL text (a JSON document), or nothing.
using NativeLinkPreview = std::function<std::optional<std::string>(const std::string& url)>;
// tamsu_fetch_link_preview.
NativeLinkPreview native_link_preview();

struct LinkPreviewServices {
  remote_image::ImageNetwork& network;
  std::shared_ptr<canonical_sessions::database_jobs::JobSlots> native_requests;
  NativeLinkPreview native = native_link_preview();
  std::chrono::milliseconds lookup_limit{10000};
  std::chrono::milliseconds page_limit{10000};
};

// The four permits of native attempts (a FIFO counting limiter).
std::shared_ptr<canonical_sessions::database_jobs::JobSlots> native_requests();

asio::awaitable<Checked<DesktopLinkPreviewMetadata>> desktop_fetch_link_preview_metadata(LinkPreviewServices services,
                                                                                         std::string url);

void register_commands(shell::CommandRegistry& registry, LinkPreviewServices services);
// With the process's network and native module.
void register_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::link_preview

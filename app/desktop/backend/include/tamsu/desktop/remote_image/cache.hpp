#pragma once
// The on-disk caches of fetched images. A file is the policy's version line,
// a compact JSON header (the digests of its address and of its content, its
// length, type and time) and the body; a read accepts it only when all of it
// checks out, and deletes it otherwise. A write replaces one entry atomically
// and prunes the folder oldest modification time first. Blocking: callers
// run these on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/checked.hpp"
#include "tamsu/desktop/remote_image/network.hpp"

namespace tamsu::desktop::remote_image::cache {

struct RemoteImageCachePolicy {
  std::optional<std::uint64_t> max_age;
  std::string_view directory_name;
  std::string_view version_line;  // its line feed included
  std::string_view file_extension;
  std::uint64_t max_entries = 0;
  std::uint64_t max_bytes = 0;
  std::optional<std::string_view> required_media_type;
  bool account_scoped = false;
  bool detached_store = false;
};

extern const RemoteImageCachePolicy REMOTE_AVATAR_CACHE_POLICY;
extern const RemoteImageCachePolicy BLOB_EMOJI_CACHE_POLICY;
extern const RemoteImageCachePolicy NOTO_THUMBNAIL_CACHE_POLICY;
extern const RemoteImageCachePolicy NOTO_PREVIEW_CACHE_POLICY;

// The folder of a policy's cache, or nothing while it is off (no active
// account, or APP_DATA_DIR unset).
std::optional<std::filesystem::path> active_remote_image_cache_dir(const RemoteImageCachePolicy& policy);

std::filesystem::path remote_image_cache_entry_path(const std::filesystem::path& folder, std::string_view key,
                                                    const RemoteImageCachePolicy& policy);

std::optional<RemoteImagePayload> read_cached_remote_image(const std::filesystem::path& folder, std::string_view key,
                                                           std::uint64_t now_seconds,
                                                           const std::optional<std::string>& expected_sha256,
                                                           const RemoteImageCachePolicy& policy);

// The sentence when the write failed.
std::optional<std::string> write_cached_remote_image(const std::filesystem::path& folder, std::string_view key,
                                                     std::string_view media_type, std::string_view bytes,
                                                     std::uint64_t now_seconds, const RemoteImageCachePolicy& policy);

// "data:<type>;base64,<bytes>"
Checked<std::string> remote_image_data_url(std::string_view bytes, std::string_view media_type);

}  // namespace tamsu::desktop::remote_image::cache

namespace tamsu::desktop::remote_image::noto {

inline constexpr std::string_view kNotoHost = "fonts.gstatic.com";

// The Noto thumbnail or preview policy for an address of the Noto emoji
// images, taken exactly as passed; nothing for any other address.
const cache::RemoteImageCachePolicy* noto_cache_policy(std::string_view address);

}  // namespace tamsu::desktop::remote_image::noto

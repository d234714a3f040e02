/*
 * Stores downloaded images on disk, one file per key, under a policy that sets the folder, limits
 * and accepted type. An entry is a version line, one line of JSON describing the image, and the
 * raw bytes, in a file named after the SHA-256 of the key. Writing fills a temporary file, renames
 * it into place and then prunes the folder. Reading checks the description against the key and the
 * bytes, and deletes an entry that fails, so the caller just sees a miss. The last function picks
 * a policy from an image address.
 */
#include "tamsu/desktop/remote_image/cache.hpp"
#include "tamsu/core/text/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include "tamsu/core/env.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::remote_image::cache {

namespace fs = std::filesystem;

// The age limit of 2592000 seconds is 30 days. No media type is demanded here beyond being a
// supported one.
const RemoteImageCachePolicy REMOTE_AVATAR_CACHE_POLICY{
    2592000, "remote-avatars-v1", "TAMSU_REMOTE_AVATAR_V1\n", "avatar", 128, 33554432, std::nullopt, true, false};
// There is no age limit, so an entry stays until pruning or a failed check removes it. An entry
// with a type other than image/webp is refused on reading.
const RemoteImageCachePolicy BLOB_EMOJI_CACHE_POLICY{
    std::nullopt, "blob-emoji-v1", "TAMSU_BLOB_EMOJI_V1\n", "webp", 1024, 67108864, "image/webp", false, true};
// The age limit of 172800 seconds is 2 days.
const RemoteImageCachePolicy NOTO_THUMBNAIL_CACHE_POLICY{
    172800, "noto-thumbnails-v1", "TAMSU_NOTO_THUMBNAIL_V1\n", "png", 1024, 16777216, "image/png", false, false};
const RemoteImageCachePolicy NOTO_PREVIEW_CACHE_POLICY{
    172800, "noto-previews-v1", "TAMSU_NOTO_PREVIEW_V1\n", "image", 192, 67108864, std::nullopt, false, false};

namespace {

constexpr std::size_t kMaxHeader = 4096;

struct Header {
  std::uint8_t version = 0;
  std::string url_sha256, media_type, content_sha256;
  std::uint64_t byte_len = 0, cached_at = 0;
};

// Malformed JSON, a missing field or a value of the wrong type ends in nullopt, so a damaged
// description is handled like the other failed checks and does not throw.
std::optional<Header> read_header(std::string_view text) {
  try {
    core::json::Value value = core::json::parse(text);
    Header h;
    namespace json = core::json;
    json::read_struct(
        value, "RemoteImageCacheHeader",
        {
            {"version", json::Required, [&](const json::Value& v) { h.version = json::read_u8(v); }},
            {"url_sha256", json::Required, [&](const json::Value& v) { h.url_sha256 = json::read_string(v); }},
            {"media_type", json::Required, [&](const json::Value& v) { h.media_type = json::read_string(v); }},
            {"content_sha256", json::Required, [&](const json::Value& v) { h.content_sha256 = json::read_string(v); }},
            {"byte_len", json::Required, [&](const json::Value& v) { h.byte_len = json::read_u64(v); }},
            {"cached_at_unix_seconds", json::Required, [&](const json::Value& v) { h.cached_at = json::read_u64(v); }},
        },
        {.positional = true});
    return h;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_file(const fs::path& path, std::size_t most) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  // One byte more than the limit is requested so that the caller can tell a file that is too long
  // from one that just fits. With a limit of 10, a file of 10 bytes returns 10 and a longer one
  // returns 11.
  bytes.resize(most + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end early sets the fail and end flags but not the bad flag, so a short file is a
  // normal result and is cut to the count read.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

// Creates or truncates `path` (0600: what the user looks at is theirs alone) and writes `bytes`.
std::optional<std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  std::size_t done = 0;
  // A write may accept fewer bytes than offered. If 60 of 100 are taken, the next call offers the
  // 40 from offset 60. An interrupted call is repeated without moving the offset.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may change errno.
      std::string error = std::strerror(errno);
      ::close(fd);
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) return std::strerror(errno);
  return std::nullopt;
}

// Deletes the oldest entries until both the entry count and the byte total are within the policy.
// Only failure to open the folder is reported; an entry whose size cannot be read is skipped.
std::optional<std::string> prune(const fs::path& folder, const RemoteImageCachePolicy& policy) {
  struct Candidate {
    fs::path path;
    std::uintmax_t size;
    fs::file_time_type time;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return "Unable to inspect avatar cache: " + system_text(ec);
  const std::string extension = "." + std::string(policy.file_extension);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() == ".tmp") {
      remove_quietly(path);
      continue;
    }
    // Files with another extension are neither counted nor deleted, so the extension used for
    // entry names must stay the one tested here.
    if (path.extension() != extension) continue;
    std::error_code entry_ec;
    auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    auto time = it->last_write_time(entry_ec);
    if (entry_ec) time = fs::file_time_type{};
    candidates.push_back({path, size, time});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time < b.time; });
  std::uint64_t count = candidates.size(), total = 0;
  for (const auto& c : candidates) total += c.size;
  for (const auto& c : candidates) {
    if (count <= policy.max_entries && total <= policy.max_bytes) break;
    std::error_code remove_ec;
    // The totals drop only when a file was really removed. After a failed removal the loop goes on
    // to the next oldest entry. With a limit of 128 entries and 130 small files, the two oldest
    // go.
    if (fs::remove(c.path, remove_ec)) {
      total -= c.size;
      --count;
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns nullopt when there is no active account for an account-scoped policy, or no application
// data folder for the others. The caller then works without a cache. The folder is only named
// here, not created.
std::optional<fs::path> active_remote_image_cache_dir(const RemoteImageCachePolicy& policy) {
  if (policy.account_scoped) {
    std::optional<cloud_account::CloudAccountStorageActivation> active;
    try {
      active = cloud_account::cloud_account_storage_current();
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!active) return std::nullopt;
    return fs::path(active->storage_root) / "cache" / std::string(policy.directory_name);
  }
  auto app_data = core::env::get("APP_DATA_DIR");
  if (!app_data) return std::nullopt;
  return fs::path(*app_data) / "cache" / std::string(policy.directory_name);
}

fs::path remote_image_cache_entry_path(const fs::path& folder, std::string_view key,
                                       const RemoteImageCachePolicy& policy) {
  // The hash gives a name of fixed length without separators, so a key may hold slashes or be very
  // long.
  return folder / (core::text::sha256_hex(key) + "." + std::string(policy.file_extension));
}

std::optional<RemoteImagePayload> read_cached_remote_image(const fs::path& folder, std::string_view key,
                                                           std::uint64_t now_seconds,
                                                           const std::optional<std::string>& expected_sha256,
                                                           const RemoteImageCachePolicy& policy) {
  const fs::path path = remote_image_cache_entry_path(folder, key, policy);
  // This is the largest file that can be valid: the version line, the longest description, its
  // newline and the largest image. read_file returns one byte more for anything longer, which the
  // first check refuses.
  const std::size_t longest = policy.version_line.size() + kMaxHeader + 1 + kMaxImageBytes;
  auto file = read_file(path, longest);
  if (!file) return std::nullopt;
  // The checks sit in a lambda so that each failure returns to one place, where the entry is
  // deleted.
  auto accepted = [&]() -> std::optional<RemoteImagePayload> {
    const std::string& bytes = *file;
    if (bytes.size() > longest || !std::string_view(bytes).starts_with(policy.version_line)) return std::nullopt;
    const std::size_t start = policy.version_line.size();
    // The version line ends in a newline of its own, so the search starts after it. JSON escapes
    // newlines inside strings, which makes the next one the end of the description even if the
    // image bytes contain more.
    std::size_t feed = bytes.find('\n', start);
    if (feed == std::string::npos || feed - start > kMaxHeader) return std::nullopt;
    auto header = read_header(std::string_view(bytes).substr(start, feed - start));
    if (!header) return std::nullopt;
    std::string_view body = std::string_view(bytes).substr(feed + 1);
    // The stored key hash must match the requested key, and the stored length exposes a body that
    // was cut short or extended.
    if (header->version != 1 || header->url_sha256 != core::text::sha256_hex(key) || header->byte_len != body.size() ||
        body.empty() || body.size() > kMaxImageBytes) {
      return std::nullopt;
    }
    auto media_type = supported_image_media_type(header->media_type);
    if (!media_type) return std::nullopt;
    if (policy.required_media_type && header->media_type != *policy.required_media_type) return std::nullopt;
    if (header->content_sha256 != core::text::sha256_hex(body)) return std::nullopt;
    // A caller that expects other content than the entry holds also causes its deletion, so the
    // next write can store the content asked for.
    if (expected_sha256 && *expected_sha256 != header->content_sha256) return std::nullopt;
    // An entry may be dated up to 300 seconds ahead, to allow for clock changes. At time 1000, a
    // stamp of 1300 passes and 1301 does not. The sum stops at the largest value instead of
    // wrapping to a small one.
    const std::uint64_t latest = now_seconds > std::numeric_limits<std::uint64_t>::max() - 300
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : now_seconds + 300;
    if (header->cached_at > latest) return std::nullopt;
    if (policy.max_age) {
      // A stamp slightly ahead of the clock gives age 0, since the unsigned subtraction would wrap
      // to a huge age. An age equal to the limit is still accepted.
      std::uint64_t age = now_seconds > header->cached_at ? now_seconds - header->cached_at : 0;
      if (age > *policy.max_age) return std::nullopt;
    }
    return RemoteImagePayload{header->media_type, std::string(body)};
  }();
  if (!accepted) {
    remove_quietly(path);
    return std::nullopt;
  }
  // A hit counts as new for the pruning.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // The null argument sets the file times to now. The stamp inside the file stays the same, so a
  // hit delays pruning but does not extend the age limit. Failure to open or touch the file does
  // not spoil the hit.
  if (fd >= 0) {
    ::futimens(fd, nullptr);
    ::close(fd);
  }
  return accepted;
}

// Returns nullopt on success and otherwise a sentence describing the failure.
std::optional<std::string> write_cached_remote_image(const fs::path& folder, std::string_view key,
                                                     std::string_view media_type, std::string_view bytes,
                                                     std::uint64_t now_seconds, const RemoteImageCachePolicy& policy) {
  std::error_code ec;
  core::fs::create_private_directories(folder, ec);
  if (ec) return "Unable to create avatar cache: " + system_text(ec);
  // A cache an earlier version created open to every user is closed.
  core::fs::close_own_directory(folder);
  auto canonical = supported_image_media_type(media_type);
  if (!canonical) return "Avatar cache media type is not supported.";
  if (bytes.empty() || bytes.size() > kMaxImageBytes) return "Avatar cache body is outside the allowed size.";
  std::string header;
  core::json::Writer w(header);
  w.begin_object().key("version").u64(1).key("url_sha256").string(core::text::sha256_hex(key));
  w.key("media_type").string(*canonical).key("content_sha256").string(core::text::sha256_hex(bytes));
  w.key("byte_len").u64(bytes.size()).key("cached_at_unix_seconds").u64(now_seconds).end_object();
  if (header.size() > kMaxHeader) return "Avatar cache metadata is too large.";

  std::string file;
  file.reserve(policy.version_line.size() + header.size() + 1 + bytes.size());
  file.append(policy.version_line).append(header).append("\n").append(bytes);
  const std::string digest = core::text::sha256_hex(key);
  // The temporary file is in the same folder so that the rename stays within one file system and
  // replaces an older entry in a single step. The fresh identifier keeps two writers of one key
  // from sharing a temporary file.
  const fs::path temporary = folder / ("." + digest + "." + session::generate_uuid() + ".tmp");
  if (auto error = write_new_file(temporary, file)) {
    remove_quietly(temporary);
    return "Unable to write avatar cache: " + *error;
  }
  fs::rename(temporary, remote_image_cache_entry_path(folder, key, policy), ec);
  if (ec) {
    remove_quietly(temporary);
    return "Unable to commit avatar cache: " + system_text(ec);
  }
  // The entry is already in place here, so an error from pruning does not mean that the image was
  // not stored.
  return prune(folder, policy);
}

Checked<std::string> remote_image_data_url(std::string_view bytes, std::string_view media_type) {
  if (bytes.empty()) return Sentence{"Avatar image response was empty."};
  if (bytes.size() > kMaxImageBytes) return Sentence{"Avatar image is larger than 2 MB."};
  return "data:" + std::string(media_type) + ";base64," + core::text::encode_base64(bytes);
}

}  // namespace tamsu::desktop::remote_image::cache

namespace tamsu::desktop::remote_image::noto {

// Accepts addresses whose folder consists of hex groups joined by single underscores.
// "1f468_200d/128.png" after the prefix selects the thumbnail policy, and "1f468/512.webp" the
// preview policy. Anything else gives nullptr.
const cache::RemoteImageCachePolicy* noto_cache_policy(std::string_view address) {
  const std::string prefix = "https://" + std::string(kNotoHost) + "/s/e/notoemoji/latest/";
  if (!address.starts_with(prefix)) return nullptr;
  std::string_view rest = address.substr(prefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return nullptr;
  std::string_view points = rest.substr(0, slash);
  // True while the current group has at least one digit. An underscore needs it true and resets
  // it, so empty, leading, doubled and trailing groups fail, the last through the check after the
  // loop.
  bool group_open = false;
  for (char c : points) {
    if (c == '_') {
      if (!group_open) return nullptr;
      group_open = false;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      group_open = true;
    } else {
      return nullptr;
    }
  }
  if (!group_open) return nullptr;
  std::string_view file = rest.substr(slash + 1);
  if (file == "128.png") return &cache::NOTO_THUMBNAIL_CACHE_POLICY;
  if (file == "512.png" || file == "512.gif" || file == "512.webp") return &cache::NOTO_PREVIEW_CACHE_POLICY;
  return nullptr;
}

}  // namespace tamsu::desktop::remote_image::noto

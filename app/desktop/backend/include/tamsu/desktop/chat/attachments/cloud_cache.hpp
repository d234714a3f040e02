#pragma once
// The local copies of cloud attachments, one folder per cloud account below
// the storage folder ("cloud/{hex of the account folder's name}"), one file
// per attachment identifier and name. A copy comes into place only by a
// rename of its temporary file, so a failed store or download leaves the
// earlier file as it was; after each store the oldest copies go until the
// folder holds at most 2 GiB.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/checked.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::chat::attachments::cloud_cache {

inline constexpr std::uint64_t kBudgetBytes = 2'147'483'648;  // 2 GiB

// The file name of an attachment's copy: the trimmed identifier in hex, "-"
// and the safe name. A name that would pass 255 bytes (itself or its
// temporary name) takes the SHA-256 of the identifier when the hex is longer
// than 64 digits, and its stem is cut, so every name fits; names that fit are
// unchanged.
std::string cache_file_name(std::string_view trimmed_id, std::string_view name);
// The copy's temporary name: its extension replaced by "{uuid}.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& cache_path);

// The account's cache folder (created) from TAMSU_STORAGE_ROOT.
Checked<std::filesystem::path> account_folder();
Checked<std::filesystem::path> path(std::string_view attachment_id, std::string_view name);
// The path when a regular file of at least one byte is there.
Checked<std::optional<std::filesystem::path>> cached(std::string_view attachment_id, std::string_view name);
Checked<std::string> write(std::string_view attachment_id, std::string_view name, std::string_view bytes);
Checked<std::string> copy(std::string_view attachment_id, std::string_view name, std::string_view source);
// Deletes the oldest regular files of `folder` (never `keep`, never a ".tmp")
// while the folder's files hold more than the budget.
std::optional<std::string> prune(const std::filesystem::path& folder, const std::filesystem::path& keep,
                                 std::uint64_t budget = kBudgetBytes);

}  // namespace tamsu::desktop::chat::attachments::cloud_cache

namespace tamsu::desktop::chat::attachments {

struct DownloadOptions {
  std::uint64_t max_bytes = 2'147'483'648;  // 2 GiB, declared and received
  std::chrono::milliseconds connect_timeout{15'000};
  // The longest silence while waiting for the head or the next piece of the body.
  std::chrono::milliseconds read_timeout{60'000};
  int max_redirects = 10;
};

// The cloud attachment's content fetched into its cache file (or the copy
// already there): its path in display form. Redirects are followed by hand,
// the token sent only to the cloud's own origin. Blocks.
Checked<std::string> download_cloud_attachment(std::string_view token, std::string_view attachment_id,
                                               std::string_view name, const DownloadOptions& options = {});

void register_cloud_cache_commands(shell::CommandRegistry& registry, DownloadOptions options = {});

}  // namespace tamsu::desktop::chat::attachments

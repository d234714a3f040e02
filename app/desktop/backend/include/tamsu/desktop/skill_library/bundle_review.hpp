#pragma once
// A community skill as the bundle of files the user reviews: the ClawHub
// files of a version downloaded under strict limits (six at a time, each on
// a job of the blocking pool), the file records the review shows, and the
// reviewed-bundle digest that ties an installation to exactly those files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/runtime/skills/bundle.hpp"

namespace tamsu::core::http {
class HttpResponse;
}

namespace tamsu::desktop::skill_library {

class CatalogClient;

inline constexpr std::size_t kMaxReviewFiles = 128;
inline constexpr std::uint64_t kMaxReviewFileBytes = 1048576;
inline constexpr std::uint64_t kMaxReviewBundleBytes = 4194304;
inline constexpr std::size_t kDownloadsInFlight = 6;

struct CommunitySkillFile {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> content_type;
  std::optional<std::string> text;
  bool operator==(const CommunitySkillFile&) const = default;
};

// A file as a ClawHub version lists it.
struct ClawHubListedFile {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> content_type;
};

// The file records and the bundle files they describe, both by path.
struct ReviewedFiles {
  std::vector<CommunitySkillFile> records;
  std::vector<runtime::skills::SkillBundleFile> bundle;
};

// Not empty, not beginning with "/", and no "..", leading "." or root
// component ("a/./b", "a//b" and "a/" are valid as written).
bool is_valid_bundle_path(std::string_view path);

// The 64 lower-case hex digits over the files in path order, or the sentence
// of the first rule they break.
std::string reviewed_bundle_digest(const std::vector<runtime::skills::SkillBundleFile>& files);

// The whole body when it stays within `limit` bytes (announced and received).
std::string limited_bytes(core::http::HttpResponse& response, std::uint64_t limit);

// One listed file of a ClawHub version, checked against its listing.
std::string fetch_clawhub_file(const CatalogClient& client, std::string_view api, const std::string& slug,
                               const std::string& version, const std::optional<std::string>& owner,
                               const ClawHubListedFile& file);

// Every listed file, at most six in flight; the first failure in the order
// the downloads ended fails the whole. Blocking.
ReviewedFiles fetch_clawhub_files(const CatalogClient& client, std::string_view api, const std::string& slug,
                                  const std::string& version, const std::optional<std::string>& owner,
                                  const std::vector<ClawHubListedFile>& files);

// A snapshot file of the second catalogue: its path and text.
struct SnapshotFile {
  std::string path;
  std::string contents;
};
// In snapshot order.
ReviewedFiles snapshot_files(const std::vector<SnapshotFile>& files);

}  // namespace tamsu::desktop::skill_library

/*
 * Collects the files of a community skill for review and computes one digest over a whole bundle.
 * Files come either from ClawHub, downloaded in parallel on the blocking pool and checked against
 * their listing, or from a snapshot already in memory. Both ways give two parallel lists: records
 * with size, hash and optional text for display, and the raw bundle. The digest does not depend on
 * the order in which the files are given.
 */
#include "tamsu/desktop/skill_library/bundle_review.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "tamsu/core/http/client.hpp"
#include "tamsu/core/http/status.hpp"
#include "tamsu/core/text/digest.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/skill_library/catalog.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::skill_library {

namespace {

using runtime::skills::SkillBundleFile;

// Compares bytes, so the order, and with it the digest, does not vary with the locale.
bool by_path(const std::string& a, const std::string& b) { return a < b; }

CommunitySkillFile record_of(const std::string& path, const std::string& bytes, std::optional<std::string> content_type,
                             std::optional<std::string> text) {
  return {path, bytes.size(), core::text::sha256_hex(bytes), std::move(content_type), std::move(text)};
}

}  // namespace

// Accepts relative paths that have no ".." component. Empty parts are skipped, so "a//b" and "a/"
// pass, as does "a/./b", while "./a", "/a" and "a/../b" are refused.
bool is_valid_bundle_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // After the last part this moves start past the size, which ends the loop.
    start = end + 1;
    if (part.empty()) continue;
    if (part == "..") return false;
    if (part == ".") {
      // Only a "." at the start is a component of its own.
      if (first) return false;
      continue;
    }
    first = false;
  }
  return !first;
}

// Hashes the files in path order and returns lower-case hex. It throws when the file count, a
// path, a size or the total breaks a limit, or when SKILL.md is absent, so a returned digest means
// the bundle met these rules.
std::string reviewed_bundle_digest(const std::vector<SkillBundleFile>& files) {
  if (files.empty() || files.size() > kMaxReviewFiles) {
    throw CommunitySkillError("Community skill bundles must contain between 1 and " + std::to_string(kMaxReviewFiles) +
                              " files");
  }
  std::vector<const SkillBundleFile*> ordered;
  ordered.reserve(files.size());
  for (const auto& f : files) ordered.push_back(&f);
  // Sorts pointers, which avoids copying contents and leaves the caller's order alone.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const SkillBundleFile* a, const SkillBundleFile* b) { return by_path(a->path, b->path); });
  core::text::Sha256 sha;
  std::uint64_t total = 0;
  bool has_skill_md = false;
  const std::string* previous = nullptr;
  for (const SkillBundleFile* f : ordered) {
    // Equal paths are neighbours after the sort, so comparing with the previous one finds
    // duplicates.
    if (!is_valid_bundle_path(f->path) || (previous != nullptr && *previous == f->path)) {
      throw CommunitySkillError("Community skill file path is invalid: " + f->path);
    }
    previous = &f->path;
    const std::uint64_t size = f->content.size();
    if (size > kMaxReviewFileBytes) throw CommunitySkillError(f->path + " exceeds the 1 MB per-file limit");
    // Saturates instead of wrapping, since a wrapped sum could fall back under the limit.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
    if (total > kMaxReviewBundleBytes) throw CommunitySkillError("Community skill bundle exceeds the 4 MB limit");
    unsigned char length[8];
    // Writes the size as eight bytes, lowest first, on any platform: 258 becomes 2, 1 and six
    // zeros.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(size >> (8 * i));
    // The zero byte ends the path and the length fixes where the content ends, so bytes cannot
    // move between path and content and give the same hash input. Changing this layout changes the
    // digest of existing bundles.
    sha.update(f->path);
    sha.update(std::string_view("\0", 1));
    sha.update(std::string_view(reinterpret_cast<const char*>(length), 8));
    sha.update(f->content);
    sha.update(std::string_view("\0", 1));
    // Only a file at the root with this exact spelling counts; "docs/SKILL.md" does not.
    has_skill_md = has_skill_md || f->path == "SKILL.md";
  }
  if (!has_skill_md) throw CommunitySkillError("Community skill bundle does not include SKILL.md");
  return core::text::lower_hex(sha.finish());
}

std::string limited_bytes(core::http::HttpResponse& response, std::uint64_t limit) {
  // Refuses early on the declared length; the bytes are still counted below because the length may
  // be absent.
  if (auto declared = response.content_length(); declared && *declared > limit) {
    throw CommunitySkillError("Community skill file exceeds the download limit");
  }
  std::string body;
  bool over = false;
  auto failure = response.read_body([&](std::string_view data) {
    // body never grows past limit, so the subtraction cannot go below zero. With a limit of 10 and
    // 8 bytes held, a chunk of 3 exceeds the 2 left and stops the read.
    if (data.size() > limit - body.size()) {
      over = true;
      return false;
    }
    body.append(data);
    return true;
  });
  // Tested before failure, so the limit is what gets reported, whatever read_body returns for a
  // stopped read.
  if (over) throw CommunitySkillError("Community skill file exceeds the download limit");
  if (failure) throw CommunitySkillError("Community skill download failed: " + failure->message());
  return body;
}

// Downloads one listed file and returns its bytes once they agree with the listing. The path and
// declared size are checked before the request goes out, and failures are thrown as
// CommunitySkillError.
std::string fetch_clawhub_file(const CatalogClient& client, std::string_view api, const std::string& slug,
                               const std::string& version, const std::optional<std::string>& owner,
                               const ClawHubListedFile& file) {
  if (!is_valid_bundle_path(file.path)) throw CommunitySkillError("ClawHub returned an unsafe file path: " + file.path);
  if (file.size > kMaxReviewFileBytes) throw CommunitySkillError(file.path + " exceeds the 1 MB per-file limit");
  QueryPairs query{{"path", file.path}, {"version", version}};
  if (owner) query.emplace_back("owner", *owner);
  const std::string url = catalog_url(api, "skills/" + path_segment(slug) + "/file", query);
  auto sent = client.get(url);
  if (!sent) throw CommunitySkillError("Unable to download " + file.path + ": " + sent.error().message());
  core::http::HttpResponse response = sent.take_response();
  const int status = response.status();
  if (status < 200 || status > 299) {
    throw CommunitySkillError("Unable to download " + file.path + ": ClawHub returned " +
                              core::http::status_with_reason(status));
  }
  // The cap holds whatever size the listing gave.
  std::string bytes = limited_bytes(response, kMaxReviewFileBytes);
  // A listed size of 0 is taken as not declared and skips the comparison.
  if (file.size != 0 && file.size != bytes.size()) {
    throw CommunitySkillError(file.path + " did not match the size declared by ClawHub");
  }
  // Hex digits may come in either case; a listing without a hash skips this check.
  if (file.sha256 && !core::text::ascii_iequals(core::text::sha256_hex(bytes), *file.sha256)) {
    throw CommunitySkillError(file.path + " failed checksum verification");
  }
  return bytes;
}

// Blocks the calling thread until all downloads have finished, then throws the first failure or
// returns the files sorted by path. Results are stored by index, so the order in which downloads
// finish does not matter.
ReviewedFiles fetch_clawhub_files(const CatalogClient& client, std::string_view api, const std::string& slug,
                                  const std::string& version, const std::optional<std::string>& owner,
                                  const std::vector<ClawHubListedFile>& files) {
  // The downloads run as pool jobs; this job waits for all of them.
  struct Shared {
    // Guards the other members, which the jobs and the waiting thread both use.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0, finished = 0;
    std::vector<std::optional<std::string>> bytes;
    std::optional<std::string> first_failure;
  };
  auto shared = std::make_shared<Shared>();
  shared->bytes.resize(files.size());
  const std::string api_text(api);
  for (std::size_t i = 0; i < files.size(); ++i) {
    {
      std::unique_lock lock(shared->mutex);
      // Waiting before posting keeps at most kDownloadsInFlight jobs posted and unfinished.
      shared->changed.wait(lock, [&] { return shared->running < kDownloadsInFlight; });
      ++shared->running;
    }
    // client is captured by reference, which holds because the wait below outlasts the jobs. Each
    // job shares ownership of shared, so the mutex still exists while the last job unlocks it.
    tools::post_blocking([shared, &client, api_text, slug, version, owner, file = files[i], i] {
      std::optional<std::string> bytes, failure;
      try {
        bytes = fetch_clawhub_file(client, api_text, slug, version, owner, file);
      } catch (const std::exception& e) {
        // Kept as text so that the counters below are still updated; otherwise the waits would not
        // end.
        failure = e.what();
      }
      std::lock_guard lock(shared->mutex);
      // Keeps the failure that was recorded first in time, which need not belong to the earliest
      // file in the list.
      if (failure && !shared->first_failure) shared->first_failure = std::move(failure);
      shared->bytes[i] = std::move(bytes);
      --shared->running;
      ++shared->finished;
      shared->changed.notify_all();
    });
  }
  std::unique_lock lock(shared->mutex);
  shared->changed.wait(lock, [&] { return shared->finished == files.size(); });
  if (shared->first_failure) throw CommunitySkillError(*shared->first_failure);

  ReviewedFiles out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // With no failure recorded, each slot holds its bytes.
    std::string& bytes = *shared->bytes[i];
    std::optional<std::string> text;
    // Bytes that are not valid UTF-8 get a record without text, but still with size and hash.
    if (core::text::is_valid_utf8(bytes)) text = bytes;
    // Must come before the next line, which moves the bytes away.
    out.records.push_back(record_of(files[i].path, bytes, files[i].content_type, std::move(text)));
    out.bundle.push_back({files[i].path, std::move(bytes)});
  }
  // Both lists start in the same order and are sorted stably by path, so their indexes still match
  // afterwards.
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const CommunitySkillFile& a, const CommunitySkillFile& b) { return by_path(a.path, b.path); });
  std::stable_sort(out.bundle.begin(), out.bundle.end(),
                   [](const SkillBundleFile& a, const SkillBundleFile& b) { return by_path(a.path, b.path); });
  return out;
}

// Keeps the order of the given files, so records and bundle match by index here too.
ReviewedFiles snapshot_files(const std::vector<SnapshotFile>& files) {
  ReviewedFiles out;
  for (const auto& f : files) {
    // The ending is matched by case: "a.md" is markdown, "a.MD" is plain text.
    std::string type = f.path.ends_with(".md") ? "text/markdown" : "text/plain";
    out.records.push_back(record_of(f.path, f.contents, std::move(type), f.contents));
    out.bundle.push_back({f.path, f.contents});
  }
  return out;
}

}  // namespace tamsu::desktop::skill_library

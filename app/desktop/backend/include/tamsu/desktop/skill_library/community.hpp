#pragma once
// Browsing the community catalogues: the providers, a search that answers
// summaries, and the detail of one skill version for review (its files with
// their text, SKILL.md, the catalogue's verdict and digest, and the digest of
// exactly the files shown). Install runs the same detail operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/desktop/skill_library/bundle_review.hpp"
#include "tamsu/runtime/skills/library.hpp"

namespace tamsu::desktop::skill_library {

class CatalogClient;

struct CommunitySkillSummary {
  std::string id;
  std::string provider;
  std::optional<std::string> owner;
  std::string slug;
  std::string name;
  std::string description;
  std::optional<std::string> version;
  std::uint64_t downloads = 0;
  std::uint64_t stars = 0;
  std::optional<std::int64_t> updated_at_ms;
  std::string source_url;
  bool installed = false;
  bool operator==(const CommunitySkillSummary&) const = default;
};

struct CommunitySkillDetail {
  CommunitySkillSummary skill;
  std::vector<CommunitySkillFile> files;
  std::string skill_md;
  std::string security_status;
  std::string security_summary;
  std::optional<std::string> digest;
  std::string review_digest;
};

// The detail and the bundle files its digest covers.
struct FetchedDetail {
  CommunitySkillDetail detail;
  std::vector<runtime::skills::SkillBundleFile> bundle;
};

using InstalledSkills = std::vector<runtime::skills::SkillLibraryEntry>;

// JSON texts with the keys in record order.
std::string to_json_text(const CommunitySkillSummary& summary);
std::string to_json_text(const std::vector<CommunitySkillSummary>& summaries);
std::string to_json_text(const CommunitySkillDetail& detail);

// A field of SKILL.md's front matter: the skill library's own reader.
using runtime::skills::frontmatter_field;

// Whether an installed entry came from this catalogue entry: the same
// provider, the same owner (or none for none), and a source address ending
// in "/" + slug.
bool installed_match(const InstalledSkills& installed, std::string_view provider,
                     const std::optional<std::string>& owner, std::string_view slug);

// ["clawhub"], with "skills-sh" when its token is configured.
std::vector<std::string> community_providers();

// The provider text trimmed: "clawhub" or "skills-sh", else "Unknown community skill provider".
std::string checked_provider(std::string_view provider);

// Blocking; the query trimmed, under 2 bytes answers nothing without a request.
std::vector<CommunitySkillSummary> community_search(const CatalogClient& client, std::string_view provider,
                                                    std::string_view query, const InstalledSkills& installed);

FetchedDetail clawhub_detail(const CatalogClient& client, const std::optional<std::string>& owner,
                             const std::optional<std::string>& version, const std::string& slug,
                             const InstalledSkills& installed);
FetchedDetail skills_sh_detail(const CatalogClient& client, const std::string& source, const std::string& slug,
                               const InstalledSkills& installed);

// The detail of `provider`'s skill (a null owner of the second catalogue is
// its "source is required" sentence). Blocking.
FetchedDetail community_detail(const CatalogClient& client, std::string_view provider,
                               const std::optional<std::string>& owner, std::string_view slug,
                               const std::optional<std::string>& version, const InstalledSkills& installed);

}  // namespace tamsu::desktop::skill_library

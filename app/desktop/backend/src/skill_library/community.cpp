/*
 * Searches two skill catalogues and fetches one skill's full detail, mapping their different JSON
 * replies onto shared summary and detail records that can be written back out as JSON. Reader
 * functions fill small wire structs inside the callbacks given to the catalogue client, and the
 * search and detail functions then convert those structs. A detail lookup checks that SKILL.md is
 * present, gathers the files, computes a digest over them and returns the raw bundle beside the
 * displayable detail. The caller supplies the installed skills, which are used to set the
 * installed flag. Rejected input and unusable catalogue entries are thrown as CommunitySkillError.
 */
#include "tamsu/desktop/skill_library/community.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/nullable.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/skill_library/catalog.hpp"

namespace tamsu::desktop::skill_library {

namespace json = core::json;

namespace {

// The search URLs ask for the same number as literal text, \"40\", so change them together. The
// loops check this constant as well, which caps the result even when a catalogue returns more than
// it was asked for.
constexpr std::size_t kSearchLimit = 40;

// Wire records of the catalogues -------------------------------------------

std::optional<std::string> opt_string(const json::Value& v) { return json::read_optional(v, json::read_string); }

// Just the slug is required. The rest stays empty or zero when absent, and the mapping code has to
// cope with that: a blank display name falls back to the slug.
struct ClawHubSearchItem {
  std::string slug, display_name, summary;
  std::optional<std::string> version, owner_handle;
  std::uint64_t downloads = 0;
  std::optional<std::int64_t> updated_at;
};

// Optional keys go through read_optional, which gives a null its own outcome. Defaulted keys are
// handed straight to the plain string and number readers.
ClawHubSearchItem read_clawhub_search_item(const json::Value& v) {
  ClawHubSearchItem item;
  json::read_struct(
      v, "ClawHubSearchItem",
      {
          {"slug", json::Required, [&](const json::Value& x) { item.slug = json::read_string(x); }},
          {"displayName", json::Defaulted, [&](const json::Value& x) { item.display_name = json::read_string(x); }},
          {"summary", json::Defaulted, [&](const json::Value& x) { item.summary = json::read_string(x); }},
          {"version", json::Optional, [&](const json::Value& x) { item.version = opt_string(x); }},
          {"downloads", json::Defaulted, [&](const json::Value& x) { item.downloads = json::read_u64(x); }},
          {"updatedAt", json::Optional,
           [&](const json::Value& x) { item.updated_at = json::read_optional(x, json::read_i64); }},
          {"ownerHandle", json::Optional, [&](const json::Value& x) { item.owner_handle = opt_string(x); }},
      });
  return item;
}

// The catalogue nests downloads and stars in a stats object; they are flattened into this struct
// while reading.
struct ClawHubSkill {
  std::string slug, display_name, summary;
  std::uint64_t downloads = 0, stars = 0;
  std::optional<std::int64_t> updated_at;
};

// Joins three sibling objects of one reply: the skill, its latest version and its owner. The last
// two are reduced to the single text needed from them.
struct ClawHubSkillEnvelope {
  ClawHubSkill skill;
  std::optional<std::string> latest_version;
  std::optional<std::string> owner_handle;
};

// A record of one required text key, such as {"version": "1.0"}.
std::string read_single(const json::Value& v, std::string_view record, std::string_view key) {
  std::string out;
  json::read_struct(v, record, {{key, json::Required, [&](const json::Value& x) { out = json::read_string(x); }}});
  return out;
}

// The nested readers all write into the same envelope by reference. For example
// {\"skill\":{\"slug\":\"a\",\"stats\":{\"downloads\":5}},\"latestVersion\":null} gives slug a, 5
// downloads, 0 stars and no latest version.
ClawHubSkillEnvelope read_clawhub_skill_envelope(const json::Value& v) {
  ClawHubSkillEnvelope e;
  auto read_stats = [&](const json::Value& x) {
    json::read_struct(
        x, "ClawHubStats",
        {
            {"downloads", json::Defaulted, [&](const json::Value& y) { e.skill.downloads = json::read_u64(y); }},
            {"stars", json::Defaulted, [&](const json::Value& y) { e.skill.stars = json::read_u64(y); }},
        });
  };
  auto read_skill = [&](const json::Value& x) {
    json::read_struct(
        x, "ClawHubSkill",
        {
            {"slug", json::Required, [&](const json::Value& y) { e.skill.slug = json::read_string(y); }},
            {"displayName", json::Defaulted,
             [&](const json::Value& y) { e.skill.display_name = json::read_string(y); }},
            {"summary", json::Defaulted, [&](const json::Value& y) { e.skill.summary = json::read_string(y); }},
            {"stats", json::Defaulted, read_stats},
            {"updatedAt", json::Optional,
             [&](const json::Value& y) { e.skill.updated_at = json::read_optional(y, json::read_i64); }},
        });
  };
  json::read_struct(v, "ClawHubSkillEnvelope",
                    {
                        {"skill", json::Required, read_skill},
                        {"latestVersion", json::Optional,
                         [&](const json::Value& x) {
                           // A null object means no version is known. It is filtered here because
                           // read_single requires its key, and so could not take null as an
                           // answer.
                           if (!x.is_null()) e.latest_version = read_single(x, "ClawHubLatestVersion", "version");
                         }},
                        {"owner", json::Optional,
                         [&](const json::Value& x) {
                           if (!x.is_null()) e.owner_handle = read_single(x, "ClawHubOwner", "handle");
                         }},
                    });
  return e;
}

// The security part is kept as an untyped tree, so that clawhub_detail can test each field's type
// itself. An oddly shaped verdict then counts as missing instead of failing the whole read.
struct ClawHubVersion {
  std::string version;
  std::vector<ClawHubListedFile> files;
  std::optional<nlohmann::json> security;
};

// The key \"version\" occurs at two levels: the outer one holds an object, the inner one the
// version text.
ClawHubVersion read_clawhub_version_envelope(const json::Value& v) {
  ClawHubVersion out;
  auto read_file = [](const json::Value& x) {
    ClawHubListedFile f;
    json::read_struct(
        x, "ClawHubFile",
        {
            {"path", json::Required, [&](const json::Value& y) { f.path = json::read_string(y); }},
            {"size", json::Required, [&](const json::Value& y) { f.size = json::read_u64(y); }},
            {"sha256", json::Optional, [&](const json::Value& y) { f.sha256 = opt_string(y); }},
            {"contentType", json::Optional, [&](const json::Value& y) { f.content_type = opt_string(y); }},
        });
    return f;
  };
  auto read_version = [&](const json::Value& x) {
    json::read_struct(
        x, "ClawHubVersion",
        {
            {"version", json::Required, [&](const json::Value& y) { out.version = json::read_string(y); }},
            {"files", json::Defaulted, [&](const json::Value& y) { out.files = json::read_seq(y, read_file); }},
            {"security", json::Optional,
             [&](const json::Value& y) {
               if (!y.is_null()) out.security = json::read_tree(y);
             }},
        });
  };
  json::read_struct(v, "ClawHubVersionEnvelope", {{"version", json::Required, read_version}});
  return out;
}

// All keys but the install count are required. The source doubles as the owner once the item
// becomes a summary.
struct SkillsShSearchItem {
  std::string id, slug, name, source, url;
  std::uint64_t installs = 0;
};

SkillsShSearchItem read_skills_sh_search_item(const json::Value& v) {
  SkillsShSearchItem i;
  json::read_struct(v, "SkillsShSearchItem",
                    {
                        {"id", json::Required, [&](const json::Value& x) { i.id = json::read_string(x); }},
                        {"slug", json::Required, [&](const json::Value& x) { i.slug = json::read_string(x); }},
                        {"name", json::Required, [&](const json::Value& x) { i.name = json::read_string(x); }},
                        {"source", json::Required, [&](const json::Value& x) { i.source = json::read_string(x); }},
                        {"installs", json::Defaulted, [&](const json::Value& x) { i.installs = json::read_u64(x); }},
                        {"url", json::Required, [&](const json::Value& x) { i.url = json::read_string(x); }},
                    });
  return i;
}

// An empty files optional means the catalogue holds no snapshot, which is different from a
// snapshot with an empty list. The detail function reports the two with different errors.
struct SkillsShDetail {
  std::string id, source, slug;
  std::uint64_t installs = 0;
  std::optional<std::string> hash;
  std::optional<std::vector<SnapshotFile>> files;
};

SkillsShDetail read_skills_sh_detail(const json::Value& v) {
  SkillsShDetail d;
  auto read_file = [](const json::Value& x) {
    SnapshotFile f;
    json::read_struct(
        x, "SkillsShFile",
        {
            {"path", json::Required, [&](const json::Value& y) { f.path = json::read_string(y); }},
            {"contents", json::Required, [&](const json::Value& y) { f.contents = json::read_string(y); }},
        });
    return f;
  };
  json::read_struct(v, "SkillsShDetail",
                    {
                        {"id", json::Required, [&](const json::Value& x) { d.id = json::read_string(x); }},
                        {"source", json::Required, [&](const json::Value& x) { d.source = json::read_string(x); }},
                        {"slug", json::Required, [&](const json::Value& x) { d.slug = json::read_string(x); }},
                        {"installs", json::Defaulted, [&](const json::Value& x) { d.installs = json::read_u64(x); }},
                        {"hash", json::Optional, [&](const json::Value& x) { d.hash = opt_string(x); }},
                        {"files", json::Optional,
                         [&](const json::Value& x) {
                           // A null gives an empty optional, while [] gives a present but empty
                           // vector, which keeps that difference.
                           d.files = json::read_optional(
                               x, [&](const json::Value& y) { return json::read_seq(y, read_file); });
                         }},
                    });
  return d;
}

// The status is free text. Selection looks for \"fail\" and \"warn\" by name, and other values
// have no rank.
struct SkillsShAudit {
  std::string status, summary;
  std::optional<std::string> risk_level;
};

std::vector<SkillsShAudit> read_skills_sh_audits(const json::Value& v) {
  std::vector<SkillsShAudit> out;
  auto read_audit = [](const json::Value& x) {
    SkillsShAudit a;
    json::read_struct(x, "SkillsShAudit",
                      {
                          {"status", json::Required, [&](const json::Value& y) { a.status = json::read_string(y); }},
                          {"summary", json::Required, [&](const json::Value& y) { a.summary = json::read_string(y); }},
                          {"riskLevel", json::Optional, [&](const json::Value& y) { a.risk_level = opt_string(y); }},
                      });
    return a;
  };
  json::read_struct(v, "SkillsShAuditResponse",
                    {{"audits", json::Defaulted, [&](const json::Value& x) { out = json::read_seq(x, read_audit); }}});
  return out;
}

// Writers ------------------------------------------------------------------

void write_summary(json::Writer& w, const CommunitySkillSummary& s) {
  // Writes one complete object, so the same function serves as a root value, an array element and
  // the value after the \"skill\" key.
  w.begin_object().key("id").string(s.id).key("provider").string(s.provider);
  json::nullable(w, "owner", s.owner);
  w.key("slug").string(s.slug).key("name").string(s.name).key("description").string(s.description);
  json::nullable(w, "version", s.version);
  w.key("downloads").u64(s.downloads).key("stars").u64(s.stars).key("updatedAtMs");
  // The key has already been written, so exactly one value must follow it: the time, or an
  // explicit null.
  s.updated_at_ms ? w.i64(*s.updated_at_ms) : w.null();
  w.key("sourceUrl").string(s.source_url).key("installed").boolean(s.installed).end_object();
}

// Blank counts as missing, so a display name made of spaces also yields the slug.
std::string display_name_or(const std::string& display_name, const std::string& slug) {
  return core::text::is_blank(display_name) ? slug : display_name;
}

// The tail must bring its own leading space, since the two parts are joined without one.
std::string skills_sh_sentence(std::string_view tail) {
  return std::string(skills_sh_display_name()) + std::string(tail);
}

}  // namespace

std::string to_json_text(const CommunitySkillSummary& summary) {
  std::string out;
  json::Writer w(out);
  write_summary(w, summary);
  return out;
}

std::string to_json_text(const std::vector<CommunitySkillSummary>& summaries) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : summaries) write_summary(w, s);
  w.end_array();
  return out;
}

// Two digests go out: \"digest\" is the one the catalogue reported, if it did, and
// \"reviewDigest\" is computed here from the gathered files.
std::string to_json_text(const CommunitySkillDetail& d) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("skill");
  write_summary(w, d.skill);
  w.key("files").begin_array();
  for (const auto& f : d.files) {
    w.begin_object().key("path").string(f.path).key("size").u64(f.size);
    json::nullable(w, "sha256", f.sha256);
    json::nullable(w, "contentType", f.content_type);
    json::nullable(w, "text", f.text);
    w.end_object();
  }
  w.end_array().key("skillMd").string(d.skill_md);
  w.key("securityStatus").string(d.security_status).key("securitySummary").string(d.security_summary);
  json::nullable(w, "digest", d.digest);
  w.key("reviewDigest").string(d.review_digest).end_object();
  return out;
}

// Tells whether a catalogue skill is already in the library. Provider, owner and the end of the
// source URL must all agree, and an entry that lacks a provider or a source URL never matches.
bool installed_match(const InstalledSkills& installed, std::string_view provider,
                     const std::optional<std::string>& owner, std::string_view slug) {
  // The slash makes the slug match a whole last path part. With slug \"pdf\", a URL ending in
  // \"/acme/pdf\" matches and one ending in \"/acme/my-pdf\" does not.
  const std::string tail = "/" + std::string(slug);
  return std::any_of(installed.begin(), installed.end(), [&](const runtime::skills::SkillLibraryEntry& e) {
    return e.provider && *e.provider == provider && e.owner == owner && e.source_url && e.source_url->ends_with(tail);
  });
}

std::vector<std::string> community_providers() {
  std::vector<std::string> out{std::string(kClawHubProvider)};
  // The second provider is offered only when a token is available for it, because its requests
  // carry one. ClawHub is listed unconditionally and comes first.
  if (skills_sh_token_value()) out.emplace_back(kSkillsShProvider);
  return out;
}

// Returns the trimmed name, which callers must use from then on in place of their input. It checks
// the name alone, not whether a token exists.
std::string checked_provider(std::string_view provider) {
  const std::string_view trimmed = core::text::trim(provider);
  if (trimmed != kClawHubProvider && trimmed != kSkillsShProvider) {
    throw CommunitySkillError("Unknown community skill provider");
  }
  return std::string(trimmed);
}

std::vector<CommunitySkillSummary> community_search(const CatalogClient& client, std::string_view provider,
                                                    std::string_view query, const InstalledSkills& installed) {
  const std::string chosen = checked_provider(provider);
  const std::string q(core::text::trim(query));
  std::vector<CommunitySkillSummary> out;
  // The length is counted in bytes after trimming: \" a \" gives an empty result with no request,
  // while a single two-byte UTF-8 letter passes. An unknown provider has already thrown by now,
  // even for a short query.
  if (q.size() < 2) return out;
  if (chosen == kClawHubProvider) {
    std::vector<ClawHubSearchItem> items;
    const std::string url =
        catalog_url(client.clawhub_api(), "search", {{"q", q}, {"nonSuspiciousOnly", "true"}, {"limit", "40"}});
    // ClawHub is queried without a token, hence the nullopt where the other branch passes one. The
    // callback moves the parsed list out to items, which the loop below reads.
    client.get_record(url, std::nullopt, "ClawHub could not be reached: ", [&](const json::Value& v) {
      json::read_struct(v, "ClawHubSearchResponse", {{"results", json::Defaulted, [&](const json::Value& x) {
                                                        items = json::read_seq(x, read_clawhub_search_item);
                                                      }}});
    });
    const std::string origin = client.clawhub_origin();
    for (auto& item : items) {
      if (out.size() == kSearchLimit) break;
      CommunitySkillSummary s;
      // The placeholder appears in the id alone: with no owner and slug \"pdf\" the id is
      // \"clawhub:unknown:pdf\", while the owner field itself stays empty.
      s.id = "clawhub:" + item.owner_handle.value_or("unknown") + ":" + item.slug;
      s.provider = kClawHubProvider;
      s.owner = item.owner_handle;
      s.slug = item.slug;
      s.name = display_name_or(item.display_name, item.slug);
      s.description = item.summary;
      s.version = item.version;
      s.downloads = item.downloads;
      s.updated_at_ms = item.updated_at;
      s.source_url = clawhub_source_url(origin, item.owner_handle, item.slug);
      s.installed = installed_match(installed, kClawHubProvider, item.owner_handle, item.slug);
      out.push_back(std::move(s));
    }
    return out;
  }
  const std::string token = skills_sh_token();
  std::vector<SkillsShSearchItem> items;
  const std::string url = catalog_url(client.skills_sh_api(), "skills/search", {{"q", q}, {"limit", "40"}});
  client.get_record(url, token, skills_sh_sentence(" could not be reached: "), [&](const json::Value& v) {
    json::read_struct(v, "SkillsShSearchResponse", {{"data", json::Defaulted, [&](const json::Value& x) {
                                                       items = json::read_seq(x, read_skills_sh_search_item);
                                                     }}});
  });
  for (auto& item : items) {
    if (out.size() == kSearchLimit) break;
    CommunitySkillSummary s;
    s.id = "skills-sh:" + item.id;
    s.provider = kSkillsShProvider;
    // The source fills the owner slot. A detail lookup for this provider needs it back as the
    // owner argument, since the two together with the slug name the skill.
    s.owner = item.source;
    s.slug = item.slug;
    s.name = item.name;
    // This catalogue's search items have no description, so one is made from the source, such as
    // \"Published from acme/tools\". They have no version either, and that field is left unset.
    s.description = "Published from " + item.source;
    s.downloads = item.installs;
    s.source_url = item.url;
    s.installed = installed_match(installed, kSkillsShProvider, item.source, item.slug);
    out.push_back(std::move(s));
  }
  return out;
}

// Works in three rounds: the skill record, then the listing of one version, then the files in that
// listing. Each round depends on values settled by the one before, so the order is fixed. The slug
// is expected to be trimmed already, as community_detail does.
FetchedDetail clawhub_detail(const CatalogClient& client, const std::optional<std::string>& owner,
                             const std::optional<std::string>& version, const std::string& slug,
                             const InstalledSkills& installed) {
  const std::string api = client.clawhub_api();
  const std::string slug_path = "skills/" + path_segment(slug);
  // The returned text is dropped here, and the chosen version is encoded again for its URL below.
  // Since this runs ahead of the first request, an exception from it would end the lookup before
  // any traffic.
  if (version) path_segment(*version);
  QueryPairs owner_query;
  // Without an owner the query names none, and the handle in the reply is adopted for the later
  // steps.
  if (owner) owner_query.emplace_back("owner", *owner);
  ClawHubSkillEnvelope envelope;
  client.get_record(catalog_url(api, slug_path, owner_query), std::nullopt, "ClawHub could not be reached: ",
                    [&](const json::Value& v) { envelope = read_clawhub_skill_envelope(v); });
  // The caller's own values win over the catalogue's. With no owner given and a reply naming
  // \"acme\", the version query carries owner=acme, so the later requests stay with the skill
  // found by the first.
  const std::optional<std::string> chosen_owner = owner ? owner : envelope.owner_handle;
  const std::optional<std::string> chosen_version = version ? version : envelope.latest_version;
  if (!chosen_version) throw CommunitySkillError("ClawHub did not provide an installable version");

  QueryPairs version_query;
  if (chosen_owner) version_query.emplace_back("owner", *chosen_owner);
  ClawHubVersion listed;
  client.get_record(catalog_url(api, slug_path + "/versions/" + path_segment(*chosen_version), version_query),
                    std::nullopt, "ClawHub version details could not be loaded: ", [&](const json::Value& v) {
                      listed = read_clawhub_version_envelope(v);
                    });

  FetchedDetail out;
  CommunitySkillDetail& d = out.detail;
  // Points into listed, which therefore has to stay alive and unchanged while the verdict is read.
  const nlohmann::json* security = listed.security ? &*listed.security : nullptr;
  // Set before the tree is examined, so a missing, non-object or non-string verdict leaves this
  // status standing.
  d.security_status = "unreviewed";
  bool notes = false;
  if (security && security->is_object()) {
    if (auto it = security->find("status"); it != security->end() && it->is_string()) {
      d.security_status = it->get<std::string>();
    }
    auto warnings = security->find("hasWarnings");
    // The tests short-circuit in this order because get<bool> throws on another type. A value such
    // as \"yes\" counts as no warnings.
    notes = warnings != security->end() && warnings->is_boolean() && warnings->get<bool>();
    if (auto it = security->find("sha256hash"); it != security->end() && it->is_string()) {
      d.digest = it->get<std::string>();
    }
  }
  // Any other status, \"pending\" for instance, is still passed on as it came but gets the summary
  // saying that no complete verdict exists.
  if (d.security_status == "clean") {
    d.security_summary = notes ? "ClawHub reports a clean scan with review notes. Inspect every file before installing."
                               : "ClawHub reports a clean scan for this version.";
  } else if (d.security_status == "suspicious") {
    d.security_summary = "ClawHub marked this version as suspicious. Installation requires explicit review.";
  } else {
    d.security_summary = "No complete security verdict is available. Inspect every file before installing.";
  }

  // Checked on the listing, before any file is fetched, so an oversized skill costs no downloads.
  // Exactly kMaxReviewFiles files are still accepted.
  if (listed.files.size() > kMaxReviewFiles) {
    throw CommunitySkillError("This skill has more than " + std::to_string(kMaxReviewFiles) +
                              " files and cannot be reviewed safely");
  }
  // The path must match exactly: \"skill.md\" or \"docs/SKILL.md\" does not count.
  if (std::none_of(listed.files.begin(), listed.files.end(),
                   [](const ClawHubListedFile& f) { return f.path == "SKILL.md"; })) {
    throw CommunitySkillError("ClawHub version metadata does not include SKILL.md");
  }
  ReviewedFiles files = fetch_clawhub_files(client, api, slug, *chosen_version, chosen_owner, listed.files);
  // The digest and the SKILL.md text are both taken from the bundle, so they must come before it
  // is moved into the result further down.
  d.review_digest = reviewed_bundle_digest(files.bundle);
  for (const auto& f : files.bundle) {
    if (f.path != "SKILL.md") continue;
    // The file content is raw bytes, but skill_md is later written as a JSON string, and JSON text
    // is UTF-8.
    if (!core::text::is_valid_utf8(f.content)) throw CommunitySkillError("ClawHub SKILL.md is not valid UTF-8");
    d.skill_md = f.content;
    break;
  }
  d.files = std::move(files.records);
  out.bundle = std::move(files.bundle);

  CommunitySkillSummary& s = d.skill;
  // The id, the source URL and the installed check use the requested slug, while the shown slug
  // and the name come from the reply.
  s.id = "clawhub:" + chosen_owner.value_or("unknown") + ":" + slug;
  s.provider = kClawHubProvider;
  s.owner = chosen_owner;
  s.slug = envelope.skill.slug;
  s.name = display_name_or(envelope.skill.display_name, envelope.skill.slug);
  s.description = envelope.skill.summary;
  // The version that was asked for, which is also the one the files were fetched under.
  s.version = chosen_version;
  s.downloads = envelope.skill.downloads;
  s.stars = envelope.skill.stars;
  s.updated_at_ms = envelope.skill.updated_at;
  s.source_url = clawhub_source_url(client.clawhub_origin(), chosen_owner, slug);
  s.installed = installed_match(installed, kClawHubProvider, chosen_owner, slug);
  return out;
}

// The snapshot arrives inside the detail reply, so no further file requests follow. The audit is a
// second, optional request, and its failure does not stop the lookup.
FetchedDetail skills_sh_detail(const CatalogClient& client, const std::string& source, const std::string& slug,
                               const InstalledSkills& installed) {
  const std::string token = skills_sh_token();
  const std::string identifier = source + "/" + slug;
  std::string encoded;
  // Splits at slashes and encodes part by part, so the separators survive. \"acme/tools/pdf\" has
  // 14 characters and ends its parts at 4, 10 and 14; start then becomes 15 and the loop stops.
  // The <= matters: with an empty slug, \"acme/tools/\" takes one more turn at 11, finds an empty
  // part and is refused.
  for (std::size_t start = 0; start <= identifier.size();) {
    std::size_t end = identifier.find('/', start);
    if (end == std::string::npos) end = identifier.size();
    const std::string part = identifier.substr(start, end - start);
    // Dot parts have a meaning of their own in URL paths and could make the request address
    // something other than the named skill.
    if (part.empty() || part == "." || part == "..")
      throw CommunitySkillError(skills_sh_sentence(" skill identifier is invalid"));
    if (!encoded.empty()) encoded += "/";
    encoded += path_segment(part);
    start = end + 1;
  }
  const std::string api = client.skills_sh_api();
  SkillsShDetail detail;
  client.get_record(catalog_url(api, "skills/" + encoded), token, skills_sh_sentence(" could not be reached: "),
                    [&](const json::Value& v) { detail = read_skills_sh_detail(v); });
  if (!detail.files) throw CommunitySkillError(skills_sh_sentence(" has no installable snapshot for this skill"));
  // The iterator points into detail.files, so that vector must not change before the text is
  // copied out below.
  const auto skill_file = std::find_if(detail.files->begin(), detail.files->end(),
                                       [](const SnapshotFile& f) { return f.path == "SKILL.md"; });
  if (skill_file == detail.files->end()) {
    throw CommunitySkillError(skills_sh_sentence(" snapshot does not include SKILL.md"));
  }

  FetchedDetail out;
  CommunitySkillDetail& d = out.detail;
  d.skill_md = skill_file->contents;
  std::vector<SkillsShAudit> audits;
  // The lead-in text for errors is empty because whatever is thrown here is swallowed, and no one
  // would read it.
  try {
    client.get_record(catalog_url(api, "skills/audit/" + encoded), token, "",
                      [&](const json::Value& v) { audits = read_skills_sh_audits(v); });
  } catch (const std::exception&) {
    audits.clear();  // an audit that cannot be had counts as none
  }
  // Picks the audit to show, the worst first: any \"fail\", then any \"warn\", then simply the
  // first one. Statuses pass, warn, fail give the fail; pass, warn give the warn; pass, pass give
  // the first. The pointer refers into audits, which must stay unchanged while it is used.
  const SkillsShAudit* chosen = nullptr;
  for (const char* wanted : {"fail", "warn"}) {
    for (const auto& a : audits) {
      // Testing chosen first keeps the earliest match, and also stops the \"warn\" round from
      // replacing a \"fail\" already found.
      if (!chosen && a.status == wanted) chosen = &a;
    }
  }
  if (!chosen && !audits.empty()) chosen = &audits.front();
  if (chosen) {
    d.security_status = chosen->status;
    // A risk level goes in front of the text, as in \"high: Runs shell commands\"; without one the
    // summary stands alone.
    d.security_summary = chosen->risk_level ? *chosen->risk_level + ": " + chosen->summary : chosen->summary;
  } else {
    d.security_status = "unreviewed";
    d.security_summary = "No security audit is available. Inspect every file before installing.";
  }
  ReviewedFiles files = snapshot_files(*detail.files);
  // Computed by the same function as for ClawHub, and before the bundle is moved away. The
  // catalogue's own hash is reported separately as the digest.
  d.review_digest = reviewed_bundle_digest(files.bundle);
  d.files = std::move(files.records);
  out.bundle = std::move(files.bundle);
  d.digest = detail.hash;

  CommunitySkillSummary& s = d.skill;
  s.id = "skills-sh:" + detail.id;
  s.provider = kSkillsShProvider;
  s.owner = detail.source;
  s.slug = detail.slug;
  // The detail reply has no name or description fields, so both come from the SKILL.md front
  // matter. A missing name falls back to the slug, a missing description to empty text.
  s.name = frontmatter_field(d.skill_md, "name").value_or(detail.slug);
  s.description = frontmatter_field(d.skill_md, "description").value_or("");
  s.downloads = detail.installs;
  s.source_url = client.skills_sh_origin() + "/" + detail.source + "/" + detail.slug;
  s.installed = installed_match(installed, kSkillsShProvider, detail.source, detail.slug);
  return out;
}

// Validates the provider, trims the slug and hands over to that provider's lookup. Owner and
// version are passed on as given. For the snapshot catalogue the owner is mandatory, as it forms
// the first part of the identifier, and the version argument is not used.
FetchedDetail community_detail(const CatalogClient& client, std::string_view provider,
                               const std::optional<std::string>& owner, std::string_view slug,
                               const std::optional<std::string>& version, const InstalledSkills& installed) {
  const std::string chosen = checked_provider(provider);
  const std::string trimmed_slug(core::text::trim(slug));
  if (chosen == kSkillsShProvider) {
    if (!owner) throw CommunitySkillError(skills_sh_sentence(" source is required"));
    return skills_sh_detail(client, *owner, trimmed_slug, installed);
  }
  return clawhub_detail(client, owner, version, trimmed_slug, installed);
}

}  // namespace tamsu::desktop::skill_library

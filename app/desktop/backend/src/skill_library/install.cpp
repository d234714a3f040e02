/*
 * Carries out the skill library's commands: installing a community skill, and listing, reading,
 * writing, removing and switching skills, most of them answered as JSON. Library calls go through
 * a wrapper that turns their ExtensionError into a CommunitySkillError holding just the top
 * message. Commands that change something do so on disk first, then call the reload callback, then
 * build or return the answer, so a change that throws triggers no reload. Skills are found by id
 * but switched on and off by name, which is why install and remove take care over names.
 */
#include "tamsu/desktop/skill_library/install.hpp"

#include <algorithm>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/skill_library/catalog.hpp"
#include "tamsu/desktop/skill_library/community.hpp"
#include "tamsu/runtime/skills/bundle.hpp"

namespace tamsu::desktop::skill_library {

namespace fs = std::filesystem;
namespace skills = runtime::skills;

namespace {

// The library's own sentence, without the causes it carries.
template <class F>
auto top_level(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const runtime::extensions::ExtensionError& e) {
    throw CommunitySkillError(e.message());
  }
}

std::string entries_json(const std::vector<skills::SkillLibraryEntry>& entries) {
  std::string out = "[";
  for (const auto& e : entries) {
    if (out.size() > 1) out += ",";
    out += skills::to_json_text(e);
  }
  return out + "]";
}

std::vector<skills::SkillLibraryEntry> list(const fs::path& cwd) {
  return top_level([&] { return skills::list_skills(cwd); });
}

// Loads the global settings anew on each call. Both sides are trimmed and lowercased, so a stored
// " PDF " matches "pdf".
bool globally_disabled(std::string_view name) {
  const std::string wanted = core::text::ascii_lower(core::text::trim(name));
  const auto list = core::settings::Settings::load_global().disabled_skills;
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return core::text::ascii_lower(core::text::trim(entry)) == wanted;
  });
}

}  // namespace

// Surrounding blanks are dropped but case counts: " global " is accepted, "Global" throws.
InstallScope install_scope(std::string_view text) {
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed == "global") return InstallScope::Global;
  if (trimmed == "project") return InstallScope::Project;
  throw CommunitySkillError("Skill install scope must be global or project");
}

fs::path command_cwd() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) throw CommunitySkillError(ec.message());
  return cwd;
}

skills::SkillLibraryEntry community_install(const CommunityInstallRequest& request, const ReloadSessions& reload) {
  const fs::path cwd = command_cwd();
  const auto installed = list(cwd);
  const CatalogClient client;
  // Parsed before the fetch, so a bad scope fails without asking the provider.
  const InstallScope scope = install_scope(request.scope);
  const FetchedDetail fetched =
      community_detail(client, request.provider, request.owner, request.slug, request.version, installed);
  const std::string digest = reviewed_bundle_digest(fetched.bundle);
  const std::string_view reviewed = core::text::trim(request.reviewed_digest);
  // An empty reviewed digest is refused outright, so a request cannot skip the review step by
  // leaving it out. Letter case is ignored.
  if (reviewed.empty() || reviewed.size() != digest.size() || !core::text::ascii_iequals(reviewed, digest)) {
    throw CommunitySkillError(
        "This community skill changed after review. Inspect the current files before installing.");
  }
  const CommunitySkillSummary& summary = fetched.detail.skill;
  skills::SkillBundle bundle;
  bundle.name = summary.name;
  bundle.description = summary.description;
  bundle.slug = summary.slug;
  bundle.origin = "community";
  // These are the same bytes the digest was computed from; fetching them again here would let
  // unreviewed content in.
  bundle.files = fetched.bundle;
  bundle.provider = summary.provider;
  bundle.owner = summary.owner;
  bundle.version = summary.version;
  bundle.source_url = summary.source_url;
  bundle.digest = digest;

  // A first installation is switched off before it is swapped in, so a new
  // community skill is never enabled, not even for a moment; the name is the
  // one discovery will read from SKILL.md.
  std::optional<std::string> disabled_here;
  // For a skill that is already installed, neither this block nor the later check runs, so an
  // update leaves its switch as it was.
  if (!summary.installed) {
    auto skill_md = std::find_if(bundle.files.begin(), bundle.files.end(),
                                 [](const skills::SkillBundleFile& f) { return f.path == "SKILL.md"; });
    std::string name = summary.name;
    if (skill_md != bundle.files.end()) {
      if (auto declared = skills::frontmatter_field(skill_md->content, "name");
          declared && !core::text::is_blank(*declared)) {
        name = *declared;
      }
    }
    // disabled_here is set only when this call did the switching. A name that was already off
    // stays off if the install fails, because the rollback below has nothing to undo.
    if (!core::text::is_blank(name) && !globally_disabled(name)) {
      top_level([&] { skills::set_skill_enabled(name, false); });
      disabled_here = name;
    }
  }
  skills::SkillLibraryEntry entry;
  try {
    entry = top_level([&] { return skills::install_skill_bundle(cwd, scope == InstallScope::Project, bundle); });
  } catch (...) {
    if (disabled_here) {
      try {
        skills::set_skill_enabled(*disabled_here, true);
      } catch (const std::exception&) {
        // The install's own failure is the one to report.
      }
    }
    throw;
  }
  // Catches an entry that still came out enabled, for instance because its name differs from the
  // one switched off above.
  if (!summary.installed && entry.enabled) top_level([&] { skills::set_skill_enabled(entry.name, false); });
  reload();
  // The entry is looked up afresh because the one from the install predates the switch above and
  // the reload.
  for (auto& e : list(cwd)) {
    if (e.id == entry.id) return e;
  }
  throw CommunitySkillError("Installed skill could not be reloaded");
}

std::string library_list_json(const fs::path& cwd) { return entries_json(list(cwd)); }

std::string library_detail_json(const fs::path& cwd, std::string_view skill_id) {
  return skills::to_json_text(top_level([&] { return skills::skill_detail(cwd, skill_id); }));
}

// The result is a single JSON string literal, quoted and escaped, not an object.
std::string library_read_file_json(const fs::path& cwd, std::string_view skill_id, std::string_view path) {
  std::string text = top_level([&] { return skills::read_skill_file(cwd, skill_id, path); });
  std::string out;
  core::json::Writer(out).string(text);
  return out;
}

std::string library_write_file_json(const fs::path& cwd, std::string_view skill_id, std::string_view path,
                                    std::string_view content, const ReloadSessions& reload) {
  auto detail = top_level([&] { return skills::write_skill_file(cwd, skill_id, path, content); });
  reload();
  return skills::to_json_text(detail);
}

std::string library_remove_json(const fs::path& cwd, std::string_view skill_id, const ReloadSessions& reload) {
  std::optional<std::string> name;
  // The name must be read before the removal, since afterwards the list no longer has this id.
  for (const auto& e : list(cwd)) {
    if (e.id == skill_id) name = e.name;
  }
  top_level([&] { skills::remove_skill(cwd, skill_id); });
  if (name) {
    const auto remaining = list(cwd);
    // The switch belongs to the name, which several skills may share. If "pdf" exists both
    // globally and in the project, removing one leaves the switch alone; removing the last turns
    // it back on, so no disabled name stays behind without a skill.
    const bool still_named = std::any_of(remaining.begin(), remaining.end(), [&](const skills::SkillLibraryEntry& e) {
      return core::text::ascii_iequals(e.name, *name);
    });
    if (!still_named) top_level([&] { skills::set_skill_enabled(*name, true); });
  }
  reload();
  return library_list_json(cwd);
}

std::string library_set_enabled_json(std::string_view name, bool enabled, const ReloadSessions& reload) {
  top_level([&] { skills::set_skill_enabled(name, enabled); });
  reload();
  // No folder is passed in, so the answer lists the skills seen from the process's current folder.
  return library_list_json(command_cwd());
}

}  // namespace tamsu::desktop::skill_library

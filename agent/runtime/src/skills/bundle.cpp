/*
 * Installs a skill bundle into the project's or the global skills folder. The bundle is checked as
 * a whole before the disk is touched, then written to a staging folder beside the target and
 * renamed into place. A skill already there is first moved to a backup, which is put back if the
 * rename fails and removed if it succeeds. A provenance record goes in with the files, and an
 * existing target without one is refused. The result is looked up through the skill library.
 */
#include "tamsu/runtime/skills/bundle.hpp"
#include "tamsu/core/text/digest.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <set>

#include "extensions/util.hpp"
#include "tamsu/core/clock.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/json/nullable.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::runtime::skills {

namespace fs = std::filesystem;
namespace config = core::config;
namespace detail = extensions::detail;

namespace {

// The returned reference points into bundle.files, so it lasts no longer than the bundle.
const SkillBundleFile& validate(const SkillBundle& bundle) {
  const std::string slug = clean_slug(bundle.slug);
  // A slug passes only if cleaning leaves it unchanged: My-Skill would become my-skill and is
  // refused, not corrected.
  if (slug.empty() || slug != bundle.slug) {
    throw SkillError("Skill slug must contain lowercase letters, numbers, and hyphens only");
  }
  if (core::text::trim(bundle.name).empty()) throw SkillError("Skill name is required");
  if (bundle.files.empty() || bundle.files.size() > kMaxBundleFiles) {
    throw SkillError("Skill bundle must contain between 1 and 128 files");
  }
  std::uint64_t total = 0;
  for (const auto& f : bundle.files) {
    if (__builtin_add_overflow(total, static_cast<std::uint64_t>(f.content.size()), &total)) {
      throw SkillError("Skill bundle is too large");
    }
  }
  if (total > kMaxBundleBytes) throw SkillError("Skill bundle exceeds the 4 MB limit");
  std::set<std::string> seen;
  for (const auto& f : bundle.files) {
    // Paths are compared in checked form, so a//b and a/b count as duplicates; they would land on
    // the same file.
    const std::string checked = detail::display(checked_relative_path(f.path));
    if (!seen.insert(checked).second) throw SkillError("Skill bundle contains the duplicate path '" + checked + "'");
  }
  // This looks at the raw path, so an entry that becomes SKILL.md only after trimming is not
  // accepted as the root file.
  const auto skill = std::find_if(bundle.files.begin(), bundle.files.end(),
                                  [](const SkillBundleFile& f) { return f.path == "SKILL.md"; });
  if (skill == bundle.files.end()) throw SkillError("Skill bundle must include SKILL.md at its root");
  if (!core::text::is_valid_utf8(skill->content)) {
    throw SkillError(
        "SKILL.md must be valid UTF-8 text",
        std::make_exception_ptr(core::IoError(core::IoError::Kind::InvalidData, "invalid utf-8 sequence")));
  }
  const auto name = frontmatter_field(skill->content, "name");
  if (!name) throw SkillError("SKILL.md must declare a frontmatter name");
  // Names are compared as slugs: a frontmatter name of My Skill fits the slug my-skill.
  if (clean_slug(*name) != bundle.slug)
    throw SkillError("SKILL.md name must match the install slug '" + bundle.slug + "'");
  const auto description = frontmatter_field(skill->content, "description");
  if (!description || core::text::trim(*description).empty()) {
    throw SkillError("SKILL.md must declare a frontmatter description");
  }
  return *skill;
}

// Sorting makes the computed digest independent of the order of files in the bundle. The pointers
// refer to bundle.files, which must stay unchanged while they are in use.
std::vector<const SkillBundleFile*> by_path(const SkillBundle& bundle) {
  std::vector<const SkillBundleFile*> out;
  for (const auto& f : bundle.files) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->path < b->path; });
  return out;
}

std::string digest_of(const std::vector<const SkillBundleFile*>& files) {
  std::string data;
  for (const auto* f : files) {
    // The NUL after the path separates it from the content: without it, path ab with content c and
    // path a with content bc would add the same bytes.
    data += f->path;
    data.push_back('\0');
    data += f->content;
    data.push_back('\0');
  }
  return core::text::sha256_hex(data);
}

std::string provenance_text(const SkillBundle& b, const std::string& digest) {
  std::string out;
  core::json::Writer w(out, 2);
  // read_provenance in the skill library reads these keys back and requires origin, slug and
  // installedAt, so a renamed key has to change in both places.
  w.begin_object().key("origin").string(b.origin);
  core::json::nullable(w, "provider", b.provider);
  core::json::nullable(w, "owner", b.owner);
  w.key("slug").string(b.slug);
  core::json::nullable(w, "version", b.version);
  core::json::nullable(w, "sourceUrl", b.source_url);
  w.key("digest").string(digest);
  w.key("installedAt").string(core::time::format_rfc3339_offset(core::system_clock().wall()));
  w.end_object();
  out.push_back('\n');
  return out;
}

void write_bytes(const fs::path& p, const std::string& content) {
  try {
    core::fs::write_private_file(p, content, O_TRUNC);
  } catch (const core::IoError& e) {
    // Adds the path to the message; the kind becomes Other whatever it was before.
    throw core::IoError(core::IoError::Kind::Other, "failed to write " + detail::display(p) + ": " + e.message());
  }
}

void throw_if(const std::error_code& ec) {
  if (ec) throw core::IoError::from_error_code(ec);
}

}  // namespace

SkillLibraryEntry install_skill_bundle(const fs::path& cwd, bool project, SkillBundle bundle) {
  validate(bundle);
  const auto files = by_path(bundle);
  const std::string digest = bundle.digest ? *bundle.digest : digest_of(files);

  const fs::path root =
      project ? config::preferred_project_resource_dir(cwd, "skills") : config::preferred_global_resource_dir("skills");
  std::error_code ec;
  core::fs::create_private_directories(root, ec);
  throw_if(ec);
  const std::string uuid = session::generate_uuid();
  const fs::path stage = root / ("." + bundle.slug + ".install-" + uuid);
  const fs::path backup = root / ("." + bundle.slug + ".backup-" + uuid);
  const fs::path target = root / bundle.slug;
  // symlink_status does not follow links, so a dangling link under this name also counts as taken.
  if (fs::exists(fs::symlink_status(stage, ec))) throw_if(std::make_error_code(std::errc::file_exists));
  core::fs::create_private_directories(stage, ec);
  throw_if(ec);
  try {
    for (const auto* f : files) {
      const fs::path path = stage / checked_relative_path(f->path);
      core::fs::create_private_directories(path.parent_path(), ec);
      throw_if(ec);
      write_bytes(path, f->content);
    }
    // The order matters if the bundle holds a file with this name too: the record is written last.
    write_bytes(stage / ".tamsu-skill.json", provenance_text(bundle, digest));
    if (fs::exists(fs::symlink_status(target))) {
      if (!fs::is_regular_file(target / ".tamsu-skill.json", ec)) {
        throw SkillError("A local skill already uses the name '" + bundle.slug +
                         "'. Rename the new skill before installing it.");
      }
      // The old folder has to be out of the way first, because a rename cannot replace a directory
      // that is not empty.
      fs::rename(target, backup, ec);
      throw_if(ec);
    }
    fs::rename(stage, target, ec);
    if (ec) {
      // A separate error code for the restore keeps ec intact, so the exception reports why the
      // install itself failed.
      std::error_code ignored;
      if (fs::exists(fs::symlink_status(backup))) fs::rename(backup, target, ignored);
      throw_if(ec);
    }
    if (fs::exists(fs::symlink_status(backup))) {
      fs::remove_all(backup, ec);
      throw_if(ec);
    }
  } catch (...) {
    std::error_code ignored;
    // Clears away a half-written stage. Once the stage has been renamed to the target, nothing is
    // left under this name to remove.
    if (fs::exists(fs::symlink_status(stage, ignored))) fs::remove_all(stage, ignored);
    throw;
  }
  // The id is formed from the normalized SKILL.md path just as list_skills does it, so the two
  // match. If discovery does not list the new skill, find_skill throws.
  return find_skill(cwd, skill_id(config::normalize_path(target / "SKILL.md")));
}

}  // namespace tamsu::runtime::skills

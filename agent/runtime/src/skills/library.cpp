/*
 * Lists the skills found for a working folder and lets callers view, edit, switch and remove them.
 * An entry is built from discovery, the merged settings and the provenance record beside the
 * skill. No list is cached, so calls that take an id run the whole listing again through
 * find_skill. The entry's editable and removable flags decide what writing and removing may do,
 * and both still check the resolved path. The slug, path and frontmatter helpers also serve bundle
 * installs.
 */
#include "tamsu/runtime/skills/library.hpp"
#include "tamsu/core/text/digest.hpp"

#include <algorithm>
#include <set>

#include "extensions/frontmatter.hpp"
#include "extensions/util.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/atomic_file.hpp"
#include "tamsu/core/json/nullable.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/settings/update.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/extensions/discovery.hpp"

namespace tamsu::runtime::skills {

namespace fs = std::filesystem;
namespace config = core::config;
namespace detail = extensions::detail;
using core::settings::Settings;

namespace {

// The bundle install writes this file; here it is read for the origin and the right to remove, and
// left out of file listings.
constexpr const char* kProvenanceFile = ".tamsu-skill.json";

// list_skills and remove_skill test normalized paths against these folders, so the folders need
// the same form.
std::vector<fs::path> skill_folders(const fs::path& cwd, bool project) {
  std::vector<fs::path> out;
  for (const auto& dir : project ? config::project_resource_dir_candidates(cwd, "skills")
                                 : config::global_resource_dir_candidates("skills")) {
    out.push_back(config::normalize_path(dir));
  }
  return out;
}

bool under_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& f) { return core::config::path_is_under(path, f); });
}

void write_entry(core::json::Writer& w, const SkillLibraryEntry& e) {
  w.begin_object();
  w.key("id").string(e.id).key("name").string(e.name).key("description").string(e.description);
  w.key("sourceLabel").string(e.source_label).key("sourcePath").string(e.source_path);
  w.key("scope").string(e.scope).key("origin").string(e.origin);
  w.key("enabled").boolean(e.enabled).key("editable").boolean(e.editable).key("removable").boolean(e.removable);
  core::json::nullable(w, "version", e.version);
  core::json::nullable(w, "provider", e.provider);
  core::json::nullable(w, "owner", e.owner);
  core::json::nullable(w, "sourceUrl", e.source_url);
  core::json::nullable(w, "digest", e.digest);
  w.key("fileCount").u64(e.file_count);
  w.end_object();
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) throw core::IoError::from_error_code(ec);
  return size;
}

std::string read_limited_text(const fs::path& file) {
  // The size is checked first so that a huge file is not loaded. This error lies outside the try
  // block and keeps its own message.
  if (size_of(file) > kMaxSkillFileBytes) throw SkillError("Skill file is too large to preview");
  std::string text;
  try {
    text = detail::read_file_bytes(file);
    // The handler below catches this as well, so bad UTF-8 and a failed read give the same message
    // and differ only in the attached cause.
    if (!core::text::is_valid_utf8(text)) {
      throw core::IoError(core::IoError::Kind::InvalidData, "stream did not contain valid UTF-8");
    }
  } catch (const std::exception&) {
    throw SkillError("Unable to read " + detail::display(file), std::current_exception());
  }
  return text;
}

}  // namespace

std::string to_json_text(const SkillLibraryEntry& entry) {
  std::string out;
  core::json::Writer w(out);
  write_entry(w, entry);
  return out;
}

std::string to_json_text(const SkillLibraryDetail& detail) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().key("skill");
  write_entry(w, detail.skill);
  w.key("files").begin_array();
  for (const auto& f : detail.files) {
    w.begin_object().key("path").string(f.path).key("size").u64(f.size).key("text").boolean(f.text).end_object();
  }
  w.end_array().key("skillMd").string(detail.skill_md).end_object();
  return out;
}

// Reduces a text to lowercase letters, digits and single hyphens, at most 64 long. " My Skill! "
// is trimmed and lowered to "my skill!", turns into "my-skill-" and loses the last hyphen, giving
// "my-skill". A text with no usable character gives an empty slug, which a bundle install refuses.
std::string clean_slug(std::string_view text) {
  const std::string lowered = core::text::ascii_lower(core::text::trim(text));
  std::string out;
  for (std::size_t i = 0; i < lowered.size();) {
    const unsigned char c = static_cast<unsigned char>(lowered[i]);
    std::size_t len = 1;
    if (c >= 0x80) {
      // One replacement per character, not per byte.
      while (i + len < lowered.size() && (static_cast<unsigned char>(lowered[i + len]) & 0xC0) == 0x80) ++len;
    }
    // Other characters become a hyphen, but not at the start or after another hyphen, so a run of
    // them gives just one: "café au" becomes "caf-au".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
    i += len;
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  // With 63 letters, a hyphen and one more letter, the cut leaves the hyphen last and the loop
  // below drops it, giving 63 characters.
  if (out.size() > 64) out.resize(64);
  // Also after the cut, so a slug is always its own slug.
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// The id depends on nothing but the path, so it survives edits but changes when the skill moves.
// Pass a normalized path, as list_skills does, or the id may not match a listed one.
std::string skill_id(const fs::path& path) { return "skill:" + core::text::sha256_hex(detail::display(path)); }

std::string skill_scope(const fs::path& path, const fs::path& cwd, std::string_view label) {
  // The order decides: a package label wins over the location, and a path under both kinds of
  // folder counts as project.
  if (label.substr(0, 8) == "package:") return "package";
  if (under_any(path, skill_folders(cwd, true))) return "project";
  if (under_any(path, skill_folders(cwd, false))) return "global";
  if (detail::display(path).find("/.agents/skills/") != std::string::npos) return "shared";
  return "external";
}

// list_skills falls back to this when there is no provenance record; whatever is not in a project
// folder counts as installed.
std::string infer_origin(const fs::path& path, const fs::path& cwd) {
  return skill_scope(path, cwd, "") == "project" ? "project" : "installed";
}

bool is_managed_skill_path(const fs::path& path, const fs::path& cwd) {
  return under_any(path, skill_folders(cwd, true)) || under_any(path, skill_folders(cwd, false));
}

bool is_text_path(const fs::path& path) {
  const std::string ext = path.extension().native();
  // No extension or a lone dot leaves nothing to look up. A file named just .json has no extension
  // by the standard library's rules, so it is not text here, while README.MD is, as case is
  // folded.
  if (ext.size() < 2 || !core::text::is_valid_utf8(ext)) return false;
  static const std::set<std::string> kText = {"md",  "js",  "ts",  "py",   "rs",   "sh",   "txt", "yml",
                                              "tsx", "jsx", "css", "json", "yaml", "toml", "html"};
  return kText.count(core::text::ascii_lower(ext.substr(1))) > 0;
}

std::vector<SkillLibraryFile> skill_files(const fs::path& skill_file) {
  std::vector<SkillLibraryFile> out;
  // A skill file not named SKILL.md lists just itself, since the files beside it may belong to
  // other skills.
  if (skill_file.filename() != "SKILL.md") {
    std::string name = skill_file.filename().native();
    if (name.empty() || !core::text::is_valid_utf8(name)) name = "skill.md";
    out.push_back({name, size_of(skill_file), is_text_path(skill_file)});
    return out;
  }
  const fs::path root = skill_file.parent_path();
  // An explicit stack stands in for recursion. The limit is tested in both loops and applies
  // before the sort, so in a larger folder the directory order decides which files are listed.
  std::vector<fs::path> stack{root};
  while (!stack.empty() && out.size() < kMaxListedSkillFiles) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) throw core::IoError::from_error_code(ec);
    for (; it != end && out.size() < kMaxListedSkillFiles; it.increment(ec)) {
      if (ec) throw core::IoError::from_error_code(ec);
      const auto st = it->symlink_status(ec);
      if (ec) throw core::IoError::from_error_code(ec);
      // Links are neither followed nor listed, so a link to a parent folder cannot make the walk
      // endless or bring in files from elsewhere.
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
      } else if (fs::is_regular_file(st) && it->path().filename() != kProvenanceFile) {
        // The listed path is relative to the skill folder, for example scripts/run.sh, which is
        // the form read_skill_file and write_skill_file take.
        const fs::path rel = it->path().lexically_relative(root);
        if (rel.empty()) throw core::IoError(core::IoError::Kind::Other, "path outside the skill folder");
        out.push_back({detail::display(rel), size_of(it->path()), is_text_path(it->path())});
      }
    }
    // A failed increment sets ec and turns the iterator into the end, so the loop stops without
    // reaching the check in its body. Without this test a partly read folder would pass as
    // complete.
    if (ec) throw core::IoError::from_error_code(ec);
  }
  std::stable_sort(out.begin(), out.end(), [](const SkillLibraryFile& a, const SkillLibraryFile& b) {
    const bool a_skill = a.path == "SKILL.md", b_skill = b.path == "SKILL.md";
    // SKILL.md goes first. The test applies only when exactly one side is SKILL.md, which keeps
    // the order consistent when equal paths are compared.
    if (a_skill != b_skill) return a_skill;
    return a.path < b.path;
  });
  return out;
}

// A missing file, broken JSON or an absent required key gives no provenance, not an error.
// list_skills then infers the origin and marks the skill as not removable.
std::optional<SkillProvenance> read_provenance(const fs::path& skill_file) {
  try {
    const std::string text = detail::read_file_bytes(skill_file.parent_path() / kProvenanceFile);
    const core::json::Value v = core::json::parse(text);
    SkillProvenance p;
    const auto opt = [](std::optional<std::string>& into) {
      // The reader refers to the field of p itself, so it must not be used after p is gone.
      return [&into](const core::json::Value& x) { into = core::json::read_optional(x, core::json::read_string); };
    };
    core::json::read_struct(
        v, "SkillProvenance",
        {
            {"origin", core::json::Required,
             [&](const core::json::Value& x) { p.origin = core::json::read_string(x); }},
            {"provider", core::json::Optional, opt(p.provider)},
            {"owner", core::json::Optional, opt(p.owner)},
            {"slug", core::json::Required, [&](const core::json::Value& x) { p.slug = core::json::read_string(x); }},
            {"version", core::json::Optional, opt(p.version)},
            {"sourceUrl", core::json::Optional, opt(p.source_url)},
            {"digest", core::json::Optional, opt(p.digest)},
            {"installedAt", core::json::Required,
             [&](const core::json::Value& x) { p.installed_at = core::json::read_string(x); }},
        });
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Refuses instead of resolving: a/../b throws and does not become b, while a//b/./c gives a/b/c.
// Empty text and a path with a root throw as well.
fs::path checked_relative_path(std::string_view text) {
  const fs::path path{std::string(core::text::trim(text))};
  bool ok = !path.empty() && !path.has_root_path();
  fs::path out;
  bool first = true;
  for (const auto& part : path) {
    const std::string& t = part.native();
    // Repeated separators and inner "." fall away; a leading "." or any ".." is refused.
    if (t.empty() || (t == "." && !first)) continue;
    if (t == "." || t == "..") ok = false;
    first = false;
    out /= part;
  }
  if (!ok || out.empty()) throw SkillError("Skill bundle contains an unsafe file path");
  return out;
}

// For a SKILL.md skill, relative may name a file in its folder; for a lone skill file it must be
// that file. The file has to exist already, so write_skill_file can change files but not add them.
fs::path resolved_skill_file(const fs::path& skill_file, std::string_view relative) {
  const fs::path file = config::normalize_path(skill_file);
  const fs::path rel = checked_relative_path(relative);
  const fs::path folder = file.parent_path();
  fs::path candidate;
  if (file.filename() == "SKILL.md") {
    candidate = folder / rel;
  } else {
    if (!config::same_path(rel, file.filename())) throw SkillError("Skill file is unavailable");
    candidate = file;
  }
  candidate = config::normalize_path(candidate);
  std::error_code ec;
  // Tested after normalizing, on the same path that is returned. A missing file or a directory
  // gets the same message as a path outside the folder.
  if (!core::config::path_is_under(candidate, folder) || !fs::is_regular_file(candidate, ec)) {
    throw SkillError("Skill file is unavailable");
  }
  return candidate;
}

// Reads one "key: value" line from the block that --- opens on the first line; it does not parse
// YAML. The first match wins, keys are case-sensitive, and without a closing --- the search runs
// to the end of the text.
std::optional<std::string> frontmatter_field(std::string_view text, std::string_view key) {
  const auto lines = detail::split_lines(text);
  if (lines.empty() || core::text::trim(lines[0]) != "---") return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = core::text::trim(lines[i]);
    if (line == "---") break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || core::text::trim(line.substr(0, colon)) != key) continue;
    // The split is at the first colon, so "description: a: b" gives "a: b". Double quotes are
    // stripped before single ones: "'x'" gives x, but '"x"' keeps its inner double quotes. An
    // empty value comes back as an empty string, which differs from a missing key.
    std::string_view value = core::text::trim(line.substr(colon + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
    while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::vector<SkillLibraryEntry> list_skills(const fs::path& cwd) {
  const auto disabled = detail::disabled_set(Settings::load_merged(cwd).disabled_skills);
  std::vector<SkillLibraryEntry> out;
  for (const auto& skill : extensions::discover_skills_for_library(cwd)) {
    const fs::path k = config::normalize_path(skill.info.file_path);
    const auto provenance = read_provenance(k);
    SkillLibraryEntry e;
    e.id = skill_id(k);
    e.name = skill.info.name;
    e.description = skill.info.description;
    e.source_label = skill.info.source;
    e.source_path = detail::display(k);
    e.scope = skill_scope(k, cwd, skill.info.source);
    e.origin = provenance ? provenance->origin : infer_origin(k, cwd);
    // The name is trimmed and lowercased for the lookup, just as set_skill_enabled does when it
    // compares, so case does not matter.
    e.enabled = !disabled.count(core::text::ascii_lower(core::text::trim(e.name)));
    const bool managed = is_managed_skill_path(k, cwd);
    // Editing needs the origin built, removing needs a provenance record, and both need a managed
    // folder. Without a record the inferred origin is project or installed, so such a skill is not
    // editable.
    e.editable = managed && e.origin == "built";
    e.removable = managed && provenance.has_value();
    if (provenance) {
      e.version = provenance->version;
      e.provider = provenance->provider;
      e.owner = provenance->owner;
      e.source_url = provenance->source_url;
      e.digest = provenance->digest;
    }
    try {
      e.file_count = skill_files(k).size();
    } catch (const std::exception&) {
      // A folder that cannot be listed neither drops the skill nor stops the listing of the
      // others; only the skill file itself is counted.
      e.file_count = 1;
    }
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const SkillLibraryEntry& a, const SkillLibraryEntry& b) {
    const std::string an = core::text::ascii_lower(a.name), bn = core::text::ascii_lower(b.name);
    // Names that differ only in case tie here and are ordered by path.
    if (an != bn) return an < bn;
    return a.source_path < b.source_path;
  });
  return out;
}

SkillLibraryEntry find_skill(const fs::path& cwd, std::string_view id) {
  for (auto& e : list_skills(cwd)) {
    if (e.id == id) return std::move(e);
  }
  throw SkillError("Skill is no longer available");
}

SkillLibraryDetail skill_detail(const fs::path& cwd, std::string_view id) {
  SkillLibraryDetail d;
  d.skill = find_skill(cwd, id);
  d.files = skill_files(d.skill.source_path);
  // A skill file over the size limit or not valid UTF-8 makes the whole call throw, even though
  // the entry and the file list were found.
  d.skill_md = read_limited_text(d.skill.source_path);
  return d;
}

std::string read_skill_file(const fs::path& cwd, std::string_view id, std::string_view relative) {
  const SkillLibraryEntry skill = find_skill(cwd, id);
  return read_limited_text(resolved_skill_file(skill.source_path, relative));
}

SkillLibraryDetail write_skill_file(const fs::path& cwd, std::string_view id, std::string_view relative,
                                    std::string_view content) {
  // The same limit as in read_limited_text, so a file that is saved is not too large to be shown
  // again.
  if (content.size() > kMaxSkillFileBytes) throw SkillError("Skill file is too large to save");
  const SkillLibraryEntry skill = find_skill(cwd, id);
  if (!skill.editable) throw SkillError("Only skills built in Tamsu Factory can be edited here");
  const fs::path file = resolved_skill_file(skill.source_path, relative);
  if (!is_text_path(file)) throw SkillError("Binary skill files cannot be edited in Tamsu");
  // However the path was written, the skill's own SKILL.md keeps its checks.
  if (config::same_path(file, config::normalize_path(skill.source_path)) && file.filename() == "SKILL.md") {
    const auto name = frontmatter_field(content, "name");
    if (!name) throw SkillError("SKILL.md must declare a frontmatter name");
    // The name may change in case or spacing as long as the slug stays: My Skill and my-skill are
    // equal here.
    const std::string slug = clean_slug(skill.name);
    if (clean_slug(*name) != slug) throw SkillError("SKILL.md name must remain '" + slug + "'");
    const auto description = frontmatter_field(content, "description");
    if (!description || core::text::trim(*description).empty()) {
      throw SkillError("SKILL.md must declare a frontmatter description");
    }
  }
  core::fs::write_file_atomically(file, content, {.mode = 0600, .keep_existing_mode = true});
  // The path has not changed and the id comes from it, so the old id still finds the skill in the
  // fresh listing.
  return skill_detail(cwd, id);
}

// Returns whether the list was changed, so asking for the state already set gives false. The name
// is not looked up among the installed skills.
bool set_skill_enabled(std::string_view name, bool enabled) {
  const std::string wanted(core::text::trim(name));
  if (wanted.empty()) throw SkillError("Skill name is required");
  const auto matches = [&](const std::string& entry) {
    return core::text::ascii_lower(core::text::trim(entry)) == core::text::ascii_lower(wanted);
  };
  bool changed = false;
  core::settings::update_global_settings([&](Settings& settings) {
    auto& list = settings.disabled_skills;
    const bool listed = std::any_of(list.begin(), list.end(), matches);
    // There is work only when listed equals enabled: a listed skill to enable is erased, an
    // unlisted one to disable is added. Otherwise the list already says what is wanted.
    if (listed != enabled) return false;
    if (enabled) {
      // Erases each match, since the list may hold the name in more than one spelling.
      std::erase_if(list, matches);
    } else {
      list.push_back(wanted);
    }
    changed = true;
    return true;
  });
  return changed;
}

void remove_skill(const fs::path& cwd, std::string_view id) {
  const SkillLibraryEntry skill = find_skill(cwd, id);
  if (!skill.removable) throw SkillError("This skill is managed by its source and cannot be removed here");
  const fs::path file = config::normalize_path(skill.source_path);
  const fs::path folder = file.parent_path();
  // The folder that goes must lie strictly inside a skills folder: a one-file
  // skill lying in the skills folder itself would take every skill with it.
  std::vector<fs::path> folders = skill_folders(cwd, true);
  // Both scopes are pooled because the id does not say which one the skill lies in.
  for (auto& f : skill_folders(cwd, false)) folders.push_back(std::move(f));
  const bool strictly_inside = std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) {
    return core::config::path_is_under(folder, f) && !config::same_path(folder, f);
  });
  if (!is_managed_skill_path(file, cwd) || !strictly_inside) {
    throw SkillError("Skill path is outside Tamsu-managed storage");
  }
  std::error_code ec;
  // Looked at again right before the deletion, as removable comes from the listing and the record
  // may have gone since.
  if (!fs::is_regular_file(folder / kProvenanceFile, ec)) {
    throw SkillError("Skill provenance is missing; Tamsu will not remove an unmanaged directory");
  }
  fs::remove_all(folder, ec);
  if (ec) throw core::IoError::from_error_code(ec);
}

}  // namespace tamsu::runtime::skills

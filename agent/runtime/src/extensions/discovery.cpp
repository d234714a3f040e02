/*
 * Finds the extension files, skills and prompt templates available to a session.
 * discover_runtime_resources visits global, project, settings, front-end and package locations in
 * a fixed order, and the collect functions walk each location and pass files to the push
 * functions. Sets of path keys in DiscoveredResources are shared across all locations, so the
 * first location to reach a file wins. Extension entries of an untrusted project are counted for a
 * warning instead of being added. Package filters apply only to what that package added, and
 * disabled skills are removed at the very end.
 */
#include "tamsu/runtime/extensions/discovery.hpp"

#include <fnmatch.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "frontmatter.hpp"
#include "logger.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/extensions/bootstrap.hpp"
#include "tamsu/runtime/extensions/error.hpp"
#include "tamsu/runtime/extensions/packages.hpp"
#include "tamsu/runtime/extensions/trust_scope.hpp"
#include "util.hpp"

#include <spdlog/spdlog.h>

namespace tamsu::runtime::extensions {

namespace fs = std::filesystem;
namespace config = core::config;
using core::config::path_is_under;
using core::settings::Settings;
using detail::display;
using detail::path_key;

namespace {

// Follows symbolic links, so a dangling link reports ok as false. Callers test ok before they use
// the status.
fs::file_status status_of(const fs::path& p, bool& ok) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  ok = !ec && st.type() != fs::file_type::not_found;
  return st;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool has_md_extension(const fs::path& p) { return p.extension() == ".md"; }

// The folder's items sorted by name, so that discovery does not depend on the
// file system's listing order; unreadable items are skipped.
std::vector<fs::path> list_folder(const fs::path& dir) {
  // A folder that cannot be opened gives an empty list, and an error partway through keeps the
  // items read so far.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

// The last component as a file name, the way a trailing separator or "." does not hide it.
std::optional<std::string> last_name(const fs::path& p) {
  // Both /a/b/ and /a/b/. give b. The root gives none because relative_path drops it, and a path
  // ending in .. gives none because it names no folder by itself.
  std::optional<std::string> last;
  for (const auto& part : p.relative_path()) {
    const std::string& t = part.native();
    if (t.empty() || t == ".") continue;
    last = t;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> utf8_name(const std::optional<std::string>& name) {
  if (!name || name->empty() || !core::text::is_valid_utf8(*name)) return std::nullopt;
  return name;
}

std::optional<std::string> home_folder() {
  // The first variable that is set decides, even when it is empty: an empty HOME gives none
  // without looking at USERPROFILE.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = core::env::get(name)) return v->empty() ? std::nullopt : v;
  }
  return std::nullopt;
}

// An unterminated bracket expression makes a pattern invalid.
bool is_valid_glob(const std::string& pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A backslash escapes the next character, so an escaped bracket opens nothing.
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') ++j;
      // A closing bracket in first place is a literal member of the set. In []a] the scan
      // therefore steps over index 1 and ends at index 3, while [] alone runs off the end and is
      // invalid.
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return false;
      i = j;
    }
  }
  return true;
}

bool glob_matches(const std::string& pattern, const std::string& text) {
  return is_valid_glob(pattern) && ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// The path ends with `suffix`, whole components.
bool ends_with_path(const fs::path& path, const fs::path& suffix) {
  // Empty and "." components are dropped on both sides, so ./b/c/ is compared as b/c. That suffix
  // fits /a/b/c but not /a/xb/c.
  std::vector<std::string> p, s;
  for (const auto& c : path) {
    if (!c.empty() && c != ".") p.push_back(c.native());
  }
  for (const auto& c : suffix) {
    if (!c.empty() && c != ".") s.push_back(c.native());
  }
  // An empty suffix matches nothing, and the length test keeps the backward comparison from
  // running past the start of the path.
  if (s.empty() || s.size() > p.size()) return false;
  return std::equal(s.rbegin(), s.rend(), p.rbegin());
}

// An entry that is itself a file is taken if it is markdown. In a folder, a subfolder with a
// SKILL.md counts as one skill and is not searched further; other subfolders are searched
// recursively.
void collect_skills_in(const fs::path& entry, std::vector<SkillDefinition>& skills, std::set<std::string>& keys,
                       const fs::path& cwd, const std::optional<fs::path>& package_dir,
                       std::set<std::string>& visited) {
  bool ok = false;
  const auto st = status_of(entry, ok);
  if (!ok) return;
  if (fs::is_regular_file(st)) {
    if (entry.filename() == "SKILL.md" || has_md_extension(entry)) {
      push_skill_definition(entry, skills, keys, cwd, package_dir);
    }
    return;
  }
  if (!fs::is_directory(st)) return;
  // Each folder once: a link back to an ancestor must not loop.
  if (!visited.insert(path_key(entry)).second) return;
  const bool shared = display(entry).find(".agents/skills") != std::string::npos;
  for (const auto& item : list_folder(entry)) {
    bool item_ok = false;
    const auto item_st = status_of(item, item_ok);
    if (!item_ok) continue;
    if (fs::is_directory(item_st)) {
      if (is_regular(item / "SKILL.md")) {
        push_skill_definition(item / "SKILL.md", skills, keys, cwd, package_dir);
      } else {
        collect_skills_in(item, skills, keys, cwd, package_dir, visited);
      }
    } else if (fs::is_regular_file(item_st) && has_md_extension(item) && !shared) {
      push_skill_definition(item, skills, keys, cwd, package_dir);
    }
  }
}

// Filters only the items from index from onward, in place and in order: with from 3 and five
// items, the first three stay untested and the last two are checked. When keys_to_release is
// given, the key of a dropped file is erased so that a later source may still add it; with a null
// pointer the key stays taken.
template <class Items>
void keep_filtered(Items& items, std::size_t from, const fs::path& base, const std::vector<std::string>& patterns,
                   std::set<std::string>* keys_to_release) {
  std::vector<typename Items::value_type> kept(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(from));
  for (std::size_t i = from; i < items.size(); ++i) {
    fs::path file;
    // Extension files are stored as bare paths, while skills and prompts carry theirs in info.
    if constexpr (std::is_same_v<typename Items::value_type, fs::path>) {
      file = items[i];
    } else {
      file = items[i].info.file_path;
    }
    if (filter_matches(file, base, patterns)) {
      kept.push_back(std::move(items[i]));
    } else if (keys_to_release) {
      keys_to_release->erase(path_key(file));
    }
  }
  items = std::move(kept);
}

// A tamsu object in package.json decides alone: the function returns its lists even if they are
// empty. Without that object the conventional folder names are tried. A package.json that cannot
// be read or parsed throws, with the cause nested in the ExtensionError.
PackageResources package_resources(const fs::path& dir, const fs::path& cwd) {
  PackageResources out;
  const fs::path manifest_file = dir / "package.json";
  if (is_regular(manifest_file)) {
    std::string text;
    try {
      text = detail::read_file_bytes(manifest_file);
    } catch (const std::exception&) {
      throw ExtensionError("read " + display(manifest_file), std::current_exception());
    }
    nlohmann::json doc;
    try {
      doc = core::json::parse_tree(text);
    } catch (const std::exception&) {
      throw ExtensionError("parse " + display(manifest_file), std::current_exception());
    }
    if (doc.is_object() && doc.contains("tamsu") && doc["tamsu"].is_object()) {
      const auto& manifest = doc["tamsu"];
      const auto read_list = [&](const char* key, std::vector<fs::path>& into) {
        // A missing key or a value that is not an array leaves the list empty, and items that are
        // not strings are skipped.
        if (!manifest.contains(key) || !manifest[key].is_array()) return;
        for (const auto& item : manifest[key]) {
          if (item.is_string()) into.push_back(config::normalize_path(dir / item.get<std::string>()));
        }
      };
      read_list("extensions", out.extensions);
      read_list("skills", out.skills);
      read_list("prompts", out.prompts);
      return out;
    }
  }
  const auto conventional = [&](const char* name, std::vector<fs::path>& into) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link named skills still counts as
    // present. The collectors skip it later, but it prevents the fallback below.
    if (fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found && !ec) {
      into.push_back(config::normalize_path(dir / name));
    }
  };
  conventional("extensions", out.extensions);
  conventional("skills", out.skills);
  conventional("prompts", out.prompts);
  // A package with none of the conventional folders is treated as an extension entry itself, but
  // only if it lies under cwd. Elsewhere it contributes nothing.
  if (out.extensions.empty() && out.skills.empty() && out.prompts.empty() &&
      path_is_under(config::normalize_path(dir), config::normalize_path(cwd))) {
    std::error_code ec;
    const auto st = fs::status(dir, ec);
    if (!ec && (fs::is_directory(st) || fs::is_regular_file(st))) out.extensions.push_back(config::normalize_path(dir));
  }
  return out;
}

// A package whose folder does not exist is skipped silently, before its manifest is looked for.
void add_package(DiscoveredResources& found, const ResolvedPackage& package, const fs::path& cwd) {
  bool ok = false;
  status_of(package.dir, ok);
  if (!ok) return;
  const PackageResources resources = package_resources(package.dir, cwd);
  const auto* filter = package.entry.filter();
  // The member pointer selects one of the filter's three lists. Without a filter the result is
  // empty, which means that everything is wanted.
  const auto list_of = [&](const std::optional<std::vector<std::string>> core::settings::PackageFilter::*member) {
    return filter ? filter->*member : std::optional<std::vector<std::string>>();
  };
  const fs::path& base = package.dir;

  // An absent list takes everything, an empty list takes nothing, and a filled one collects first
  // and filters afterwards. Skipping the collection for an empty list also leaves the file keys
  // unclaimed. Skills and prompts below follow the same rule.
  if (const auto patterns = list_of(&core::settings::PackageFilter::extensions); !patterns || !patterns->empty()) {
    // Marks where this package's files begin, so its filter cannot remove files from earlier
    // sources.
    const std::size_t from = found.extension_files.size();
    for (const auto& entry : resources.extensions) {
      collect_extension_files_from_entry(entry, found.extension_files, found.seen_extension_paths);
    }
    if (patterns) keep_filtered(found.extension_files, from, base, *patterns, &found.seen_extension_paths);
  }
  if (const auto patterns = list_of(&core::settings::PackageFilter::skills); !patterns || !patterns->empty()) {
    const std::size_t from = found.skills.size();
    for (const auto& entry : resources.skills) {
      collect_skills_from_entry(entry, found.skills, found.seen_skill_paths, cwd, package.dir);
    }
    // No key set is passed, so a skill dropped here stays claimed and a later package cannot bring
    // the same file back.
    if (patterns) keep_filtered(found.skills, from, base, *patterns, nullptr);
  }
  if (const auto patterns = list_of(&core::settings::PackageFilter::prompts); !patterns || !patterns->empty()) {
    const std::size_t from = found.prompt_templates.size();
    for (const auto& entry : resources.prompts) {
      collect_prompts_from_entry(entry, found.prompt_templates, found.seen_prompt_paths, cwd, package.dir);
    }
    if (patterns) keep_filtered(found.prompt_templates, from, base, *patterns, nullptr);
  }
}

// Runs after all sources are merged, so it covers package skills too. Skills reached through the
// front end's own skill paths are exempt, even when their name is disabled.
void drop_disabled(std::vector<SkillDefinition>& skills, const Settings& settings,
                   const ExtensionBootstrap& bootstrap) {
  const auto disabled = detail::disabled_set(settings.disabled_skills);
  if (disabled.empty()) return;
  const auto named_by_front_end = [&](const SkillDefinition& skill) {
    const fs::path file = config::normalize_path(skill.info.file_path);
    for (const auto& entry : bootstrap.skill_paths) {
      const fs::path canonical = config::normalize_path(entry);
      // A file entry exempts only itself; any other entry exempts whatever lies under it.
      if (is_regular(entry)) {
        if (file == canonical) return true;
      } else if (path_is_under(file, canonical)) {
        return true;
      }
    }
    return false;
  };
  std::erase_if(skills, [&](const SkillDefinition& skill) {
    if (named_by_front_end(skill)) return false;
    // Names are compared trimmed and in ASCII lower case, so case and surrounding blanks in a
    // skill's name do not matter.
    return disabled.count(core::text::ascii_lower(core::text::trim(skill.info.name))) > 0;
  });
}

// Counts what an untrusted source would have added, without adding it.
std::size_t count_held_back(const fs::path& entry, const DiscoveredResources& found) {
  // Works on a copy of the seen keys: files already loaded from elsewhere are not counted, and
  // found stays unchanged.
  std::vector<fs::path> files;
  std::set<std::string> keys = found.seen_extension_paths;
  collect_extension_files_from_entry(entry, files, keys);
  return files.size();
}

// Takes the file's key (kept even when reading fails) and reads it as UTF-8
// text; none when the key was taken already or the file is not such text.
std::optional<std::string> claim_and_read(const fs::path& canonical, std::set<std::string>& keys) {
  if (!keys.insert(display(canonical)).second) return std::nullopt;
  try {
    std::string content = detail::read_file_bytes(canonical);
    if (core::text::is_valid_utf8(content)) return content;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// An absolute input ignores base. Empty input gives base itself, because base / "" would add a
// trailing separator.
fs::path resolve_input_path(const fs::path& base, std::string_view input) {
  const fs::path in{std::string(input)};
  const fs::path joined = in.is_absolute() ? in : (input.empty() ? base : base / in);
  return config::normalize_path(joined);
}

bool is_extension_file(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".ts" || ext == ".js" || ext == ".mjs" || ext == ".cjs";
}

// Blank lines, --- separators and lines starting with # are passed over, so "# Title", a blank
// line and "Does x" give "Does x".
std::optional<std::string> first_meaningful_line(std::string_view text) {
  for (const auto& line : detail::split_lines(text)) {
    const std::string_view t = core::text::trim(line);
    if (t.empty() || t == "---" || t.front() == '#') continue;
    return std::string(t);
  }
  return std::nullopt;
}

// The order of the tests matters. A package folder wins over any location, and the global folders
// come before cwd, so a file in a global folder that lies under cwd is still labelled
// settings:global.
std::string resource_source_label(const fs::path& path, const fs::path& cwd,
                                  const std::optional<fs::path>& package_dir) {
  if (package_dir) {
    const auto name = last_name(*package_dir);
    return "package:" + (name && core::text::is_valid_utf8(*name) ? *name : std::string("package"));
  }
  const auto under = [&](const fs::path& folder) {
    // The path is already normalized but the folder may not be, for instance when it is reached
    // through a link, so both forms are tried.
    return path_is_under(path, folder) || path_is_under(path, config::normalize_path(folder));
  };
  if (under(config::preferred_global_settings_dir()) || under(config::global_dir())) return "settings:global";
  if (under(config::preferred_project_settings_dir(cwd)) || under(config::project_dir(cwd)) || under(cwd)) {
    return "settings:project";
  }
  return "settings:external";
}

// No list accepts everything and an empty list nothing. Plain patterns are globs that include and
// ! marks globs that exclude, while - and + exclude and force by exact path or trailing
// components. The order of patterns has no influence. With *.md, !draft* and +draft-a.md,
// draft-a.md is kept because it is forced, and draft-b.md is dropped. A list with only ! patterns
// accepts nothing, as nothing sets include.
bool filter_matches(const fs::path& path, const fs::path& base,
                    const std::optional<std::vector<std::string>>& patterns) {
  if (!patterns) return true;
  if (patterns->empty()) return false;
  std::string tested = display(path);
  // Globs see the path relative to the package, so they do not depend on where it is installed. A
  // path under neither form of base is tested in full.
  for (const fs::path& folder : {base, config::normalize_path(base)}) {
    if (path_is_under(path, folder)) {
      tested = display(path.lexically_relative(folder));
      break;
    }
  }
  bool include = false, exclude = false, force = false;
  for (const auto& pattern : *patterns) {
    const std::string rest = pattern.empty() ? std::string() : pattern.substr(1);
    const char mark = pattern.empty() ? '\0' : pattern.front();
    if (mark == '-' || mark == '+') {
      if (tested == rest || ends_with_path(path, fs::path(rest))) (mark == '-' ? exclude : force) = true;
    } else if (mark == '!') {
      if (glob_matches(rest, tested)) exclude = true;
    } else if (glob_matches(pattern, tested)) {
      include = true;
    }
  }
  return force || (include && !exclude);
}

// The key comes from the normalized path, so a file reached by two routes is stored once, at the
// place of its first discovery.
void push_unique_path(const fs::path& path, std::vector<fs::path>& files, std::set<std::string>& keys) {
  const fs::path canonical = config::normalize_path(path);
  if (!keys.insert(display(canonical)).second) return;
  files.push_back(canonical);
}

// Looks one level deep: extension files directly in the folder, plus one index file for each
// subfolder. Other files in subfolders are ignored.
void collect_extension_files_from_entry(const fs::path& entry, std::vector<fs::path>& files,
                                        std::set<std::string>& keys) {
  bool ok = false;
  const auto st = status_of(entry, ok);
  if (!ok) return;
  if (fs::is_regular_file(st)) {
    if (is_extension_file(entry)) push_unique_path(entry, files, keys);
    return;
  }
  if (!fs::is_directory(st)) return;
  for (const auto& item : list_folder(entry)) {
    bool item_ok = false;
    const auto item_st = status_of(item, item_ok);
    if (!item_ok) continue;
    if (fs::is_regular_file(item_st)) {
      if (is_extension_file(item)) push_unique_path(item, files, keys);
    } else if (fs::is_directory(item_st)) {
      // The order is a preference: a folder with both index.ts and index.js contributes only
      // index.ts.
      for (const char* index : {"index.ts", "index.js", "index.mjs", "index.cjs"}) {
        if (is_regular(item / index)) {
          push_unique_path(item / index, files, keys);
          break;
        }
      }
    }
  }
}

void collect_skills_from_entry(const fs::path& entry, std::vector<SkillDefinition>& skills, std::set<std::string>& keys,
                               const fs::path& cwd, const std::optional<fs::path>& package_dir) {
  // A fresh set for each entry stops loops within one walk; duplicates between entries are caught
  // by keys.
  std::set<std::string> visited;
  collect_skills_in(entry, skills, keys, cwd, package_dir, visited);
}

void collect_prompts_from_entry(const fs::path& entry, std::vector<PromptTemplateDefinition>& prompts,
                                std::set<std::string>& keys, const fs::path& cwd,
                                const std::optional<fs::path>& package_dir) {
  bool ok = false;
  const auto st = status_of(entry, ok);
  if (!ok) return;
  if (fs::is_regular_file(st)) {
    if (has_md_extension(entry)) push_prompt_definition(entry, prompts, keys, cwd, package_dir);
    return;
  }
  if (!fs::is_directory(st)) return;
  // Only markdown files directly in the folder count; unlike skills, prompts are not searched for
  // in subfolders.
  for (const auto& item : list_folder(entry)) {
    if (is_regular(item) && has_md_extension(item)) push_prompt_definition(item, prompts, keys, cwd, package_dir);
  }
}

// The name comes from a non-empty front matter name, else the parent folder, else the file stem,
// else "skill". So /s/review/SKILL.md without a name becomes review. A folder name that is empty
// or not valid UTF-8 is passed over.
void push_skill_definition(const fs::path& path, std::vector<SkillDefinition>& skills, std::set<std::string>& keys,
                           const fs::path& cwd, const std::optional<fs::path>& package_dir) {
  const fs::path canonical = config::normalize_path(path);
  auto text = claim_and_read(canonical, keys);
  if (!text) return;
  std::string content = std::move(*text);
  const auto front = detail::parse_front_matter(content);
  SkillDefinition skill;
  if (auto it = front.find("name"); it != front.end() && !it->second.empty()) {
    skill.info.name = it->second;
  } else if (auto folder = utf8_name(last_name(canonical.parent_path()))) {
    skill.info.name = *folder;
  } else if (auto stem = utf8_name(canonical.stem().native())) {
    skill.info.name = *stem;
  } else {
    skill.info.name = "skill";
  }
  // A description key that is present but empty is kept as it is; the first meaningful line is
  // used only when the key is missing.
  if (auto it = front.find("description"); it != front.end()) {
    skill.info.description = it->second;
  } else {
    skill.info.description = first_meaningful_line(content).value_or("");
  }
  skill.info.file_path = display(canonical);
  skill.info.source = resource_source_label(canonical, cwd, package_dir);
  // Moved last, because the description fallback above still reads the content.
  skill.content = std::move(content);
  skills.push_back(std::move(skill));
}

void push_prompt_definition(const fs::path& path, std::vector<PromptTemplateDefinition>& prompts,
                            std::set<std::string>& keys, const fs::path& cwd,
                            const std::optional<fs::path>& package_dir) {
  const fs::path canonical = config::normalize_path(path);
  auto text = claim_and_read(canonical, keys);
  if (!text) return;
  std::string content = std::move(*text);
  PromptTemplateDefinition prompt;
  // Prompts take their name from the file stem alone; no front matter is read for them.
  prompt.info.name = utf8_name(canonical.stem().native()).value_or("prompt");
  prompt.info.description = first_meaningful_line(content).value_or("");
  prompt.info.file_path = display(canonical);
  prompt.info.source = resource_source_label(canonical, cwd, package_dir);
  prompt.content = std::move(content);
  prompts.push_back(std::move(prompt));
}

// Within each kind the order of the sources is their precedence, because a file's key goes to the
// first source that reaches it. Packages come last and therefore cannot displace a file found
// earlier.
DiscoveredResources discover_runtime_resources(const fs::path& cwd, const Settings& settings,
                                               const ExtensionBootstrap& bootstrap,
                                               const std::vector<ResolvedPackage>& packages) {
  DiscoveredResources found;
  const detail::ProjectTrustScope scope = detail::project_trust_scope(cwd);
  std::size_t held_back = 0;

  // 1. Extension entry files.
  for (const auto& dir : config::global_resource_dir_candidates("extensions")) {
    collect_extension_files_from_entry(dir, found.extension_files, found.seen_extension_paths);
  }
  for (const auto& dir : config::project_resource_dir_candidates(cwd, "extensions")) {
    // A project folder listed in the trust scope is only counted. Folders are compared as paths
    // through same_path, not as strings.
    const bool untrusted = std::any_of(scope.extension_folders.begin(), scope.extension_folders.end(),
                                       [&](const fs::path& d) { return config::same_path(d, dir); });
    if (untrusted) {
      held_back += count_held_back(dir, found);
      continue;
    }
    collect_extension_files_from_entry(dir, found.extension_files, found.seen_extension_paths);
  }
  for (const auto& entry : settings.extensions) {
    const fs::path resolved = resolve_input_path(cwd, entry);
    // Entries are looked up trimmed. In an untrusted project, settings entries that the scope does
    // not list are still loaded.
    if (!scope.trusted && scope.extension_entries.count(std::string(core::text::trim(entry)))) {
      held_back += count_held_back(resolved, found);
      continue;
    }
    collect_extension_files_from_entry(resolved, found.extension_files, found.seen_extension_paths);
  }
  // Paths given by the front end are loaded without consulting the trust scope.
  for (const auto& path : bootstrap.extension_paths) {
    collect_extension_files_from_entry(path, found.extension_files, found.seen_extension_paths);
  }

  // 2. Skills.
  const auto skills_from = [&](const fs::path& entry) {
    collect_skills_from_entry(entry, found.skills, found.seen_skill_paths, cwd, std::nullopt);
  };
  // Front-end skill paths go first, so they claim their files before any other source.
  for (const auto& path : bootstrap.skill_paths) skills_from(path);
  for (const auto& dir : config::global_resource_dir_candidates("skills")) skills_from(dir);
  for (const auto& dir : config::project_resource_dir_candidates(cwd, "skills")) skills_from(dir);
  if (const auto home = home_folder()) skills_from(fs::path(*home) / ".agents" / "skills");
  // Walks up from cwd: /w/a searches /w/a, then /w, then /. The end test comes after the search so
  // that the root is included, and the root is recognised by being its own parent.
  for (fs::path dir = fs::absolute(cwd);; dir = dir.parent_path()) {
    skills_from(dir / ".agents" / "skills");
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  for (const auto& entry : settings.skills) skills_from(resolve_input_path(cwd, entry));

  // 3. Prompt templates.
  const auto prompts_from = [&](const fs::path& entry) {
    collect_prompts_from_entry(entry, found.prompt_templates, found.seen_prompt_paths, cwd, std::nullopt);
  };
  for (const auto& dir : config::global_resource_dir_candidates("prompts")) prompts_from(dir);
  for (const auto& dir : config::project_resource_dir_candidates(cwd, "prompts")) prompts_from(dir);
  for (const auto& entry : settings.prompts) prompts_from(resolve_input_path(cwd, entry));

  // 4. Packages.
  for (const auto& package : packages) add_package(found, package, cwd);
  // Packages add one per identity, whereas extension folders and entries add one per file, so the
  // warning's total mixes both.
  if (!scope.trusted) held_back += scope.package_identities.size();

  // 5. Disabled skills.
  drop_disabled(found.skills, settings, bootstrap);

  if (held_back > 0) {
    detail::logger()->warn(
        "{} extension item(s) of the untrusted project {} were not loaded; trust the project to load them", held_back,
        display(scope.project));
  }
  return found;
}

// Clearing the disabled list keeps disabled skills in the result. The full discovery still runs,
// so broken package manifests throw here as well, and the trust warning may be logged.
std::vector<SkillDefinition> discover_skills_for_library(const fs::path& cwd) {
  Settings settings = Settings::load_merged(cwd);
  settings.disabled_skills.clear();
  const ExtensionBootstrap bootstrap;
  const auto packages = resolve_package_directories(cwd, settings, bootstrap);
  return discover_runtime_resources(cwd, settings, bootstrap, packages).skills;
}

}  // namespace tamsu::runtime::extensions

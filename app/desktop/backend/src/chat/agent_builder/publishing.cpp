/*
 * Takes a tested draft out of the builder, either by marking it published or by installing one of
 * its skills into the skill library. Both ways load the metadata, compare the fingerprint and
 * insist on publish_ready before they change anything. A skill's folder is gathered into memory
 * under count and size limits, installed as a bundle, and then looked up again after the sessions
 * have reloaded. The locking is left to the caller.
 */
#include "tamsu/desktop/chat/agent_builder/publishing.hpp"

#include <algorithm>
#include <limits>

#include "chat/agent_builder/file_io.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/agent_builder/paths.hpp"
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"
#include "tamsu/runtime/skills/library.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace skills = runtime::skills;
namespace text = core::text;

namespace {

// Walks `dir` depth first, appending to `files` and `total`, which are shared by the whole
// recursion so that the limits hold for the bundle and not for each folder. `prefix` is either
// empty or ends in a slash.
void collect(const fs::path& dir, const std::string& prefix, std::vector<skills::SkillBundleFile>& files,
             std::uint64_t& total) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw BuilderError("Unable to inspect " + dir.string() + ": " + file_io::error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    // symlink_status does not follow links, so a link to a folder is seen as a link and refused
    // below instead of being walked.
    const auto st = it->symlink_status(ec);
    if (ec) throw BuilderError("Unable to inspect " + entry.string() + ": " + file_io::error_text(ec));
    // The cleaned name is used in the bundle and in messages, while the file itself is opened
    // through `entry`, which keeps the name found on disk.
    const std::string relative = core::json::sanitize_utf8(prefix + entry.filename().string());
    if (fs::is_directory(st)) {
      collect(entry, relative + "/", files, total);
      continue;
    }
    if (fs::is_symlink(st)) throw BuilderError("Skill bundles cannot contain symbolic links: " + relative);
    const auto components = path_components(relative);
    if (!fs::is_regular_file(st) || components.empty() || !only_names_or_current(components)) {
      throw BuilderError("Skill bundle file is invalid: " + relative);
    }
    // Tested before the file is added, so exactly kMaxBuiltSkillFiles files pass and the next one
    // throws.
    if (files.size() >= kMaxBuiltSkillFiles) {
      throw BuilderError("A built skill may contain at most " + std::to_string(kMaxBuiltSkillFiles) + " files");
    }
    std::string bytes;
    try {
      bytes = file_io::read_bytes(entry);
    } catch (const file_io::FileError& e) {
      throw BuilderError("Unable to read " + entry.string() + ": " + e.what());
    }
    if (bytes.size() > kMaxBuiltSkillFileBytes) throw BuilderError("Skill file is too large: " + relative);
    const std::uint64_t size = bytes.size();
    // Stops at the largest 64-bit value instead of wrapping round to a small number that would
    // slip under the limit: with 10 left before the maximum, a size of 11 gives the maximum.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
    if (total > kMaxBuiltSkillBytes) {
      throw BuilderError("A built skill may total at most " + std::to_string(kMaxBuiltSkillBytes / 1048576) + " MB");
    }
    files.push_back({relative, std::move(bytes)});
  }
  // A failed increment ends the loop early, so without this check a partly read folder would pass
  // as complete.
  if (ec) throw BuilderError(file_io::error_text(ec));
}

}  // namespace

// Bundle paths are relative to `root`. With `dir` equal to `root` a file is named "SKILL.md"; with
// root /w and dir /w/skills/a it is "skills/a/SKILL.md". Repeated calls with the same `files` and
// `total` count toward the same limits.
void collect_skill_bundle_files(const fs::path& root, const fs::path& dir, std::vector<skills::SkillBundleFile>& files,
                                std::uint64_t& total) {
  const fs::path relative = dir.lexically_relative(root);
  collect(dir, relative.empty() || relative == "." ? std::string() : relative.generic_string() + "/", files, total);
}

DesktopAgentBuilderStatus mark_published(std::string_view draft_id, std::string_view expected_fingerprint,
                                         const core::Clock& clock) {
  auto [workspace, metadata] = load_metadata(draft_id);
  ensure_expected_fingerprint(workspace, expected_fingerprint);
  if (!status_from_metadata(metadata).publish_ready) {
    throw BuilderError("Validate and successfully test the current draft before publishing");
  }
  // From here on the edit and test commands refuse this draft, because they accept only the status
  // "draft".
  metadata.status = "published";
  metadata.updated_at_ms = builder_now_ms(clock);
  write_metadata(workspace, metadata);
  return status_from_metadata(metadata);
}

// The parameters are taken by value because the coroutine still needs them after it has been
// suspended; both jobs refer to the copies in its frame.
asio::awaitable<skills::SkillLibraryEntry> install_skill(SkillReload reload, fs::path cwd, std::string draft_id,
                                                         std::string skill_name, std::string scope,
                                                         std::string expected_fingerprint) {
  auto install = [&] {
    auto [workspace, metadata] = load_metadata(draft_id);
    ensure_expected_fingerprint(workspace, expected_fingerprint);
    const auto status = status_from_metadata(metadata);
    if (!status.publish_ready) {
      throw BuilderError("Validate and successfully test the current skill before installing it");
    }
    if (!status.draft) throw BuilderError("Validated Factory draft is unavailable");
    const std::string slug = clean_slug(skill_name);
    const auto& draft_skills = status.draft->skills;
    const auto skill =
        std::find_if(draft_skills.begin(), draft_skills.end(), [&](const auto& s) { return s.name == slug; });
    if (skill == draft_skills.end()) throw BuilderError("The selected skill is not part of this Factory draft");
    const std::string_view where = text::trim(scope);
    if (where != "global" && where != "project") throw BuilderError("Skill install scope must be global or project");

    // Must be asked before installing, since afterwards the new entry could itself be in the list
    // and every skill would look as if it had been built before.
    const auto listed = skills::list_skills(cwd);
    const bool built_before = std::any_of(listed.begin(), listed.end(), [&](const auto& entry) {
      return entry.origin == "built" && entry.name == skill->name;
    });
    // The draft stores the path of a file, so its parent is the skill's folder:
    // "skills/a/SKILL.md" leads to skills/a in the workspace.
    const fs::path folder = (workspace / skill->path).parent_path();
    if (folder.empty()) throw BuilderError("The built skill directory is invalid");
    std::vector<skills::SkillBundleFile> files;
    std::uint64_t total = 0;
    collect_skill_bundle_files(folder, folder, files, total);
    // Directory iteration has no fixed order; sorting gives the bundle the same order on each
    // install.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    // The name must match exactly and lie at the top of the folder; "docs/SKILL.md" does not
    // count.
    if (std::none_of(files.begin(), files.end(), [](const auto& f) { return f.path == "SKILL.md"; })) {
      throw BuilderError("The built skill bundle does not contain SKILL.md");
    }

    skills::SkillBundle bundle;
    bundle.name = skill->name;
    bundle.description = skill->description;
    bundle.slug = skill->name;
    bundle.origin = "built";
    bundle.files = std::move(files);
    auto installed = skills::install_skill_bundle(cwd, where == "project", std::move(bundle));
    // First built here: it waits, disabled, until the user turns it on.
    if (!built_before) skills::set_skill_enabled(installed.name, false);
    return installed;
  };
  const skills::SkillLibraryEntry installed = co_await tools::run_blocking_as_thrown(std::move(install));
  co_await reload();
  // `installed` was returned before the skill was disabled and the sessions reloaded, so the entry
  // is fetched afresh by its id.
  auto relist = [&] {
    for (auto& entry : skills::list_skills(cwd)) {
      if (entry.id == installed.id) return entry;
    }
    throw BuilderError("Installed skill could not be reloaded");
  };
  co_return co_await tools::run_blocking_as_thrown(std::move(relist));
}

}  // namespace tamsu::desktop::chat::agent_builder

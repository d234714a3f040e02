/*
 * Keeps an agent draft on disk as agent.json, SYSTEM_PROMPT.md and one SKILL.md per skill under
 * skills. A seed fills in a new workspace, while a later edit goes through
 * atomically_update_workspace, which copies the workspace to a sibling stage directory, changes
 * the copy and renames it into place. The caller hands in the fingerprint it last saw, so a draft
 * that changed in between is refused instead of overwritten. Edited paths are checked twice, first
 * by spelling and then by where they resolve on disk.
 */
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <system_error>

#include "chat/agent_builder/file_io.hpp"
#include "tamsu/core/fs/file_system.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/agent_builder/builder_skills.hpp"
#include "tamsu/desktop/chat/agent_builder/paths.hpp"
#include "tamsu/desktop/chat/agent_builder/storage.hpp"
#include "tamsu/desktop/chat/agent_builder/validation.hpp"
#include "tamsu/runtime/skills/library.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace text = core::text;

namespace {

// Adds the space and the colon itself, so what is passed bare, as in "Unable to write".
[[noreturn]] void fail(std::string_view what, const fs::path& path, std::string_view error) {
  throw BuilderError(std::string(what) + " " + path.string() + ": " + std::string(error));
}

// The message is joined directly to the error text, so callers end it with a colon and a space.
void create_or_fail(const fs::path& dir, std::string_view message) {
  try {
    file_io::create_directories(dir);
  } catch (const file_io::FileError& e) {
    throw BuilderError(std::string(message) + e.what());
  }
}

void create_parent(const fs::path& file) {
  const fs::path parent = file.parent_path();
  try {
    file_io::create_directories(parent);
  } catch (const file_io::FileError& e) {
    fail("Unable to create", parent, e.what());
  }
}

void replace_or_fail(const fs::path& file, std::string_view bytes) {
  try {
    file_io::replace_file(file, bytes);
  } catch (const file_io::FileError& e) {
    fail("Unable to write", file, e.what());
  }
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Blank and absent both become nullopt, so agent.json has one form for "not chosen". A value with
// text is returned as given, without trimming.
std::optional<std::string> model_value(const std::optional<std::string>& v) {
  if (!v || text::is_blank(*v)) return std::nullopt;
  return v;
}

// The limit counts kept values, not inputs: with limit 2, " a ", "", "b", "c" gives "a", "b".
// Passing SIZE_MAX amounts to no limit.
std::vector<std::string> trimmed_values(const std::vector<std::string>& values, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (out.size() == limit) break;
    std::string t = trimmed(v);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Trimming first means the text ends in exactly one line feed however many it came with. A blank
// body becomes a lone line feed.
std::string with_line_feed(std::string_view body) { return trimmed(body) + "\n"; }

void write_agent_file(const fs::path& path, const DesktopAgentBuilderAgentFile& agent) {
  write_json(path, [&](core::json::Writer& w) { write_json(w, agent); });
}

// Prepares the text for a double-quoted front matter value, where a bare quote or line break would
// break the header. Each line break character turns into its own space, so a CR LF pair leaves
// two.
std::string escaped_description(std::string_view description) {
  std::string out;
  for (char c : description) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Looks at the entry itself, so a symbolic link whose target is gone still counts as existing.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A null files selects the real file system; passing one lets a caller stand in for the rename.
// The result is that of renameat: 0 on success, otherwise the reason is in errno.
int rename_with(core::fs::FileSystem* files, const fs::path& from, const fs::path& to) {
  core::fs::FileSystem& calls = files ? *files : core::fs::real_file_system();
  return calls.renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

// Errors are dropped so that a failed cleanup cannot replace the failure being reported.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

std::string clean_slug(std::string_view name) { return runtime::skills::clean_slug(name); }

// A blank description falls back to a sentence built from the slug: "notes" gives "Use notes when
// its focused workflow is required."
std::string normalized_skill_description(std::string_view description, std::string_view slug) {
  const std::string_view t = text::trim(description);
  if (!t.empty()) return std::string(t);
  return "Use " + std::string(slug) + " when its focused workflow is required.";
}

// The front matter carries the slug as name and the description quoted and escaped, because the
// latter is free text. The heading keeps the name as the user wrote it, only trimmed.
std::string default_skill_content(std::string_view name, std::string_view description, std::string_view slug) {
  std::string out = "---\nname: " + std::string(slug) + "\ndescription: \"" +
                    escaped_description(normalized_skill_description(description, slug)) + "\"\n---\n\n# " +
                    trimmed(name) + "\n\n";
  out +=
      "Follow the user's request using this focused capability. Ask for clarification when required, preserve "
      "user data, and report concrete results.\n";
  return out;
}

// Needs at least three components, so skills/notes/SKILL.md can pass but skills/notes cannot. The
// slug must already equal its cleaned form, which leaves one accepted spelling per skill folder.
bool is_skill_bundle_file_path(std::string_view relative) {
  if (relative.empty() || relative.size() > kMaxSkillBundlePathBytes) return false;
  const PathComponents components = path_components(relative);
  if (!all_plain_names(components) || components.size() < 3) return false;
  if (components[0].text != "skills") return false;
  const std::string& slug = components[1].text;
  return text::is_valid_utf8(slug) && !slug.empty() && clean_slug(slug) == slug;
}

bool is_editable_draft_path(std::string_view relative) {
  const std::string_view t = text::trim(relative);
  return same_components(t, "agent.json") || same_components(t, "SYSTEM_PROMPT.md") || is_skill_bundle_file_path(t);
}

// Returns the workspace path joined with the trimmed relative path, not the resolved one, and the
// file need not exist yet. The spelling check comes first, then the resolved location must lie
// under the resolved workspace.
fs::path checked_draft_file_path(const fs::path& workspace, std::string_view relative) {
  const std::string_view t = text::trim(relative);
  if (!is_editable_draft_path(t)) throw BuilderError("Tamsu Factory file path is not editable");
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) throw BuilderError("Unable to resolve Tamsu Factory workspace: " + file_io::error_text(ec));
  const fs::path joined = workspace / std::string(t);
  fs::path probe = joined;
  // canonical needs an existing path, so this climbs to the nearest ancestor that exists. For
  // skills/notes/SKILL.md in a workspace without a skills folder, it stops at the workspace
  // itself.
  while (!file_io::exists(probe)) {
    const fs::path parent = probe.parent_path();
    if (parent.empty() || parent == probe) throw BuilderError("Tamsu Factory file path is invalid");
    probe = parent;
  }
  const fs::path resolved = fs::canonical(probe, ec);
  if (ec) throw BuilderError("Unable to resolve Tamsu Factory file path: " + file_io::error_text(ec));
  // Both sides are canonical, so a link inside the workspace that leads elsewhere shows up here as
  // a path outside the root.
  if (!components_start_with(path_components(resolved.string()), path_components(root.string()))) {
    throw BuilderError("Tamsu Factory file path escapes the draft workspace");
  }
  return joined;
}

fs::path builder_skills_folder(const fs::path& draft_folder) { return draft_folder / "resources" / "skills"; }

// A blank fingerprint is an error rather than a way to skip the comparison, so every caller must
// have seen some state of the draft.
void ensure_expected_fingerprint(const fs::path& workspace, std::string_view expected) {
  const std::string_view t = text::trim(expected);
  if (t.empty()) throw BuilderError("Tamsu Factory draft version is required");
  if (workspace_fingerprint(workspace).digest != t) {
    throw BuilderError("This Factory draft changed in another session. Refresh it before editing again.");
  }
}

// An agent.json that is already there is left as it is. A missing seed is treated as an empty one,
// which yields a draft named "New build" with a generated prompt.
void materialize_seed(const fs::path& workspace, const std::optional<DesktopAgentBuilderSeed>& given) {
  create_or_fail(workspace, "Unable to create Tamsu Factory workspace: ");
  const DesktopAgentBuilderSeed seed = given.value_or(DesktopAgentBuilderSeed{});
  std::string name = trimmed(seed.name);
  if (name.empty()) name = "New build";
  const std::string prompt =
      text::is_blank(seed.system_prompt)
          ? "You are " + name +
                ", a focused Tamsu agent. Follow the user's request accurately and state uncertainty clearly.\n"
          : with_line_feed(seed.system_prompt);

  DesktopAgentBuilderAgentFile agent;
  // Skills beyond the cap are dropped silently here, whereas write_draft rejects them. The cap
  // applies to the seed's entries before those without a usable slug are skipped.
  const std::size_t taken = std::min(seed.skills.size(), kMaxDraftSkills);
  for (std::size_t i = 0; i < taken; ++i) {
    const auto& entry = seed.skills[i];
    const std::string slug = clean_slug(entry.name);
    if (slug.empty()) continue;
    const std::string path = "skills/" + slug + "/SKILL.md";
    const std::string content = entry.content && !text::is_blank(*entry.content)
                                    ? with_line_feed(*entry.content)
                                    : default_skill_content(entry.name, entry.description, slug);
    write_if_missing(workspace / path, content);
    // The skill is listed whether or not its file was just written, and the listed description
    // gets the same fallback as the default content.
    agent.skills.push_back({slug, normalized_skill_description(entry.description, slug), path});
  }
  agent.name = name;
  agent.role = trimmed(seed.role);
  agent.description = trimmed(seed.description);
  agent.source_summary = trimmed(seed.source_summary);
  agent.boundaries = trimmed_values(seed.boundaries, kMaxAgentBoundaries);
  agent.model = {model_value(seed.provider), model_value(seed.model), model_value(seed.thinking)};
  agent.access = trimmed(seed.access);
  if (agent.access.empty()) agent.access = "only-me";
  agent.tools = trimmed_values(seed.tools, SIZE_MAX);
  agent.plugins = trimmed_values(seed.plugins, SIZE_MAX);

  if (!file_io::exists(workspace / "agent.json")) write_agent_file(workspace / "agent.json", agent);
  write_if_missing(workspace / "SYSTEM_PROMPT.md", prompt);
}

// Replaces files one by one, so an error partway leaves the directory half changed. That is why
// atomically_update_workspace runs it on the stage copy and not on the live workspace.
void write_draft(const fs::path& workspace, DesktopAgentBuilderDraft draft) {
  if (draft.skills.size() > kMaxDraftSkills) {
    throw BuilderError("A Factory draft may contain at most " + std::to_string(kMaxDraftSkills) + " skills");
  }
  std::set<std::string> slugs;
  std::set<PathComponents> kept;
  std::vector<DesktopAgentBuilderSkillFile> entries;
  for (auto& skill : draft.skills) {
    const std::string slug = clean_slug(skill.name);
    // Uniqueness is judged on the slug, since the slug names the folder: two different names that
    // clean to the same slug would share one SKILL.md.
    if (slug.empty() || !slugs.insert(slug).second) {
      throw BuilderError("Skill '" + skill.name + "' has an invalid or duplicate name");
    }
    const std::string expected = "skills/" + clean_slug(slug) + "/SKILL.md";
    std::string path = trimmed(skill.path);
    if (path.empty()) path = expected;
    // A blank path has already become the expected one. Any other must match it component by
    // component, so a skill cannot sit in a folder that differs from its slug.
    if (!only_names_or_current(path_components(path)) || !same_components(path, expected)) {
      throw BuilderError("Skill '" + slug + "' must use path " + expected);
    }
    const std::string content = text::is_blank(skill.content) ? default_skill_content(slug, skill.description, slug)
                                                              : with_line_feed(skill.content);
    const fs::path file = checked_draft_file_path(workspace, path);
    // Dropping the file name leaves the skill's folder, skills/notes for skills/notes/SKILL.md,
    // which is the form the stale skill pass below looks up.
    PathComponents folder = path_components(path);
    folder.pop_back();
    kept.insert(std::move(folder));
    create_parent(file);
    replace_or_fail(file, content);
    entries.push_back({slug, trimmed(skill.description), path});
  }

  const fs::path skills_dir = workspace / "skills";
  std::vector<std::string> names;
  // A skills folder that cannot be listed, such as one that was never created for a draft without
  // skills, leaves names empty and nothing is pruned.
  try {
    names = file_io::sorted_names(skills_dir);
  } catch (const file_io::FileError&) {
  }
  // Removes the folders of skills the draft no longer has. Only a real directory that holds a
  // SKILL.md and was not written above is deleted; links, loose files and other folders stay.
  for (const auto& name : names) {
    const fs::path entry = skills_dir / name;
    std::error_code ec;
    const auto st = fs::symlink_status(entry, ec);
    if (ec || !fs::is_directory(st)) continue;
    if (kept.contains(path_components("skills/" + name))) continue;
    if (!file_io::exists(entry / "SKILL.md")) continue;
    fs::remove_all(entry, ec);
    if (ec) fail("Unable to remove stale skill", entry, file_io::error_text(ec));
  }

  DesktopAgentBuilderAgentFile agent;
  agent.name = trimmed(draft.name);
  agent.role = trimmed(draft.role);
  agent.description = trimmed(draft.description);
  agent.source_summary = trimmed(draft.source_summary);
  agent.boundaries = trimmed_values(draft.boundaries, kMaxAgentBoundaries);
  agent.model = {model_value(draft.provider), model_value(draft.model), model_value(draft.thinking)};
  agent.access = trimmed(draft.access);
  agent.tools = trimmed_values(draft.tools, SIZE_MAX);
  agent.plugins = trimmed_values(draft.plugins, SIZE_MAX);
  agent.skills = std::move(entries);
  // Written after the skill files, so the list in agent.json names files that are already in
  // place.
  write_agent_file(checked_draft_file_path(workspace, "agent.json"), agent);

  const fs::path prompt_file = checked_draft_file_path(workspace, "SYSTEM_PROMPT.md");
  try {
    file_io::replace_file(prompt_file, with_line_feed(draft.system_prompt));
  } catch (const file_io::FileError& e) {
    throw BuilderError(std::string("Unable to write SYSTEM_PROMPT.md: ") + e.what());
  }
}

// Recurses through directories and copies regular files with their permissions. A symbolic link
// stops the copy with an error, while other kinds of entry, such as sockets, are passed over. The
// target must lie outside the source, or the walk could meet its own output.
void copy_workspace_tree(const fs::path& source, const fs::path& target) {
  create_or_fail(target, "Unable to stage Tamsu Factory workspace: ");
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) fail("Unable to inspect", source, file_io::error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const auto st = it->symlink_status(ec);
    if (ec) fail("Unable to inspect", entry, file_io::error_text(ec));
    const fs::path to = target / entry.filename();
    if (fs::is_symlink(st)) {
      throw BuilderError("Tamsu Factory drafts cannot contain symbolic links: " + entry.string());
    }
    if (fs::is_directory(st)) {
      copy_workspace_tree(entry, to);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(entry, to, fs::copy_options::overwrite_existing, ec);
      // Runs only after a successful copy, so ec still holds the first failure when it is tested
      // next.
      if (!ec) fs::permissions(to, st.permissions(), ec);
      if (ec) {
        throw BuilderError("Unable to stage " + entry.string() + " as " + to.string() + ": " + file_io::error_text(ec));
      }
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // done. This test tells a broken listing from a complete one.
  if (ec) throw BuilderError(file_io::error_text(ec));
}

// Two renames do the swap: workspace to backup, then stage to workspace. Until the first one the
// live workspace is only read, and between them its path is briefly absent. The renames go through
// files, while copying and cleanup do not.
void atomically_update_workspace(const fs::path& workspace, std::string_view expected_fingerprint,
                                 WorkspaceUpdate update, core::fs::FileSystem* files) {
  ensure_expected_fingerprint(workspace, expected_fingerprint);
  const fs::path parent = workspace.parent_path();
  // Stage and backup need a parent directory to live in. A bare relative name has an empty parent
  // and the root is its own parent, so both are refused.
  if (parent.empty() || parent == workspace) throw BuilderError("Tamsu Factory workspace is invalid");
  const std::string id = session::generate_uuid();
  // Placing both beside the workspace keeps each rename within one directory, and the shared fresh
  // id keeps separate updates from colliding.
  const fs::path stage = parent / (".workspace-stage-" + id);
  const fs::path backup = parent / (".workspace-backup-" + id);

  bool swapped = false;
  std::optional<std::string> failure;
  try {
    copy_workspace_tree(workspace, stage);
    if (auto* draft = std::get_if<DesktopAgentBuilderDraft>(&update)) {
      write_draft(stage, std::move(*draft));
    } else {
      const auto& file_update = std::get<WorkspaceFileUpdate>(update);
      const fs::path file = checked_draft_file_path(stage, file_update.path);
      create_parent(file);
      replace_or_fail(file, file_update.content);
    }
    (void)workspace_fingerprint(stage);
    // Checked again because the draft may have changed while the stage was built. The check at the
    // top only saves the work of copying when the caller is already out of date.
    ensure_expected_fingerprint(workspace, expected_fingerprint);
    if (rename_with(files, workspace, backup) != 0) {
      throw BuilderError("Unable to prepare the Factory draft update: " + std::system_category().message(errno));
    }
    if (rename_with(files, stage, workspace) != 0) {
      // The message is taken before the old workspace is renamed back, because that call can
      // overwrite errno.
      const std::string error = std::system_category().message(errno);
      (void)rename_with(files, backup, workspace);
      throw BuilderError("Unable to apply the Factory draft update: " + error);
    }
    swapped = true;
  } catch (const BuilderError& e) {
    failure = e.what();
  }

  // After a successful swap the stage has become the workspace, so one found here belongs to a
  // failed update.
  if (exists_no_follow(stage)) remove_quietly(stage);
  // A leftover backup has three outcomes. With no workspace in place it is moved back, after a
  // swap it is the outdated copy and is deleted, and otherwise both stay. In the last case swapped
  // is false, so failure already holds a message to extend.
  if (exists_no_follow(backup)) {
    if (!exists_no_follow(workspace)) {
      (void)rename_with(files, backup, workspace);
    } else if (swapped) {
      remove_quietly(backup);
    } else {
      // A workspace appeared meanwhile (the builder session wrote into the
      // empty place): both are kept, and the user is told where the old one is.
      *failure += "; the previous workspace is kept at " + backup.string();
    }
  }
  if (failure) throw BuilderError(*failure);
}

// Moves each of the three entries on its own. One already present in the new place wins and the
// old one is left alone, so a run that stopped partway can be repeated and picks up what remains.
void migrate_legacy_workspace(const fs::path& draft_folder, const fs::path& workspace) {
  create_or_fail(workspace, "Unable to create Tamsu Factory workspace: ");
  for (const char* name : {"agent.json", "SYSTEM_PROMPT.md", "skills"}) {
    const fs::path old_place = draft_folder / name;
    const fs::path new_place = workspace / name;
    if (!file_io::exists(old_place) || file_io::exists(new_place)) continue;
    create_parent(new_place);
    std::error_code ec;
    fs::rename(old_place, new_place, ec);
    if (ec) {
      throw BuilderError("Unable to migrate " + old_place.string() +
                         " into the protected Tamsu Factory workspace: " + file_io::error_text(ec));
    }
  }
}

// These two skills serve the builder and go under resources/skills of the draft folder, not into
// the skills folder that holds the draft's own.
void materialize_builder_skills(const fs::path& draft_folder) {
  const fs::path folder = builder_skills_folder(draft_folder);
  write_if_missing(folder / kAgentCreatorSkillName / "SKILL.md", agent_creator_skill_text());
  write_if_missing(folder / kSkillCreatorSkillName / "SKILL.md", skill_creator_skill_text());
}

}  // namespace tamsu::desktop::chat::agent_builder

#pragma once
// A draft's workspace: the rules for skill names and editable paths, the
// seed that fills a new workspace, the rewrite from a structured draft, the
// tree copy and the atomic replacement of the whole workspace after two
// fingerprint checks, the move of files from the legacy layout, and the
// builder's own two skills beside the workspace. Nothing here locks; the
// builder commands hold builder_mutation_lock around it. Failures throw
// BuilderError (storage.hpp).
//
// Layout of a draft folder: `workspace` (agent.json, SYSTEM_PROMPT.md,
// skills/<slug>/SKILL.md and bundle files), `resources/skills` (the builder's
// skills), and during an update ".workspace-stage-<uuid>" and
// ".workspace-backup-<uuid>".

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tamsu/desktop/chat/agent_builder/records.hpp"

namespace tamsu::core::fs {
class FileSystem;
}

namespace tamsu::desktop::chat::agent_builder {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxDraftSkills = 24;
inline constexpr std::size_t kMaxAgentBoundaries = 20;
inline constexpr std::size_t kMaxSkillBundlePathBytes = 512;

// ASCII lower-case letters, digits and single hyphens, at most 64
// characters, no hyphen at either end (the skill library's one rule).
std::string clean_slug(std::string_view name);
// The trimmed description, or "Use {slug} when its focused workflow is required."
std::string normalized_skill_description(std::string_view description, std::string_view slug);
// The SKILL.md written for a skill without content; its heading is `name` trimmed.
std::string default_skill_content(std::string_view name, std::string_view description, std::string_view slug);
// skills/<slug>/<at least one more plain name>, at most 512 bytes.
bool is_skill_bundle_file_path(std::string_view relative);
// agent.json, SYSTEM_PROMPT.md or a skill-bundle path, after trimming.
bool is_editable_draft_path(std::string_view relative);
// The workspace joined with the trimmed path (unresolved), once the path is
// editable and its nearest existing ancestor lies inside the workspace.
fs::path checked_draft_file_path(const fs::path& workspace, std::string_view relative);

fs::path builder_skills_folder(const fs::path& draft_folder);

// "Tamsu Factory draft version is required" for a blank value; "This Factory
// draft changed in another session. Refresh it before editing again." when
// the workspace's fingerprint is another.
void ensure_expected_fingerprint(const fs::path& workspace, std::string_view expected);

// Creates what a new workspace lacks; what exists stays as it is.
void materialize_seed(const fs::path& workspace, const std::optional<DesktopAgentBuilderSeed>& seed);
// Rewrites skills, agent.json and SYSTEM_PROMPT.md from the draft and
// removes skill folders the draft no longer names.
void write_draft(const fs::path& workspace, DesktopAgentBuilderDraft draft);
void copy_workspace_tree(const fs::path& source, const fs::path& target);

struct WorkspaceFileUpdate {
  std::string path;     // relative to the workspace
  std::string content;  // written exactly as given
};
using WorkspaceUpdate = std::variant<DesktopAgentBuilderDraft, WorkspaceFileUpdate>;

// Applies the update to a staged copy, which must stay within the
// fingerprint's limits, and swaps it in with two renames (through `files`
// when given, else the system's). The previous workspace is removed only
// after a successful swap; when the swap failed and a workspace exists
// again, it is kept and the error names where.
void atomically_update_workspace(const fs::path& workspace, std::string_view expected_fingerprint,
                                 WorkspaceUpdate update, core::fs::FileSystem* files = nullptr);

// agent.json, SYSTEM_PROMPT.md and skills from the draft folder into the
// workspace, each only when the workspace lacks it.
void migrate_legacy_workspace(const fs::path& draft_folder, const fs::path& workspace);
// resources/skills/agent-creator/SKILL.md and skill-creator/SKILL.md, each
// only when missing.
void materialize_builder_skills(const fs::path& draft_folder);

}  // namespace tamsu::desktop::chat::agent_builder

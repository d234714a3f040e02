#pragma once
// Silent move of content out of the legacy ".ovra-agent" folders.
//
// Runs before every settings load and save. A move is a rename within one
// file system: nothing is copied, merged, deleted or replaced. An item whose
// target exists counts as migrated, also when the target appears while the
// move runs. Each list stops at its first error and returns it; callers drop
// it, and the next run starts again from the top.

#include <system_error>

#include "tamsu/core/storage/config.hpp"

namespace tamsu::core::config {

// Renames `source` to `target` unless they are the same path, the target
// exists or the source is missing; creates the target's parent folders first.
// Returns the error of the folder creation or the rename, else success.
std::error_code migrate_path_if_needed(const Path& target, const Path& source);

// settings.json, AGENTS.md, system-prompts, skills, extensions, prompts,
// agents, npm and git from the legacy global folder into the global folder.
std::error_code migrate_legacy_global_config();

// sessions.db (with its -wal, -shm and -journal files), auth.json, artifacts,
// update-check.json, request-metrics.jsonl and tui-debug.log from the legacy
// global folder to their preferred paths under `storage`.
std::error_code migrate_legacy_global_storage(const settings::StorageSettings& storage);

// settings.json, skills, extensions, prompts, npm and git from the legacy
// project folder of `dir` into its project folder.
std::error_code migrate_legacy_project_config(const Path& dir);
// The same for a project base already found (`project_base`).
std::error_code migrate_legacy_project_config_at(const Path& base);

}  // namespace tamsu::core::config

#pragma once
// Where the agent core keeps its files.
//
// Two generations of folders exist: the current ".tamsu" folders and the
// legacy ".ovra-agent" ones. For each stored item there is a preferred path
// (where it belongs and is created) and, for most items, a path to open: the
// preferred one as soon as it exists, else the legacy copy while only that one
// exists. Nothing is cached: every call reads the environment (through
// tamsu::core::env) and the file system anew, so a change of
// TAMSU_STORAGE_ROOT at run time applies to every later call. Each operation
// reads the variables once, so one result never mixes old and new values.
// None of these operations fails.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tamsu::core::settings {
struct StorageSettings;
}  // namespace tamsu::core::settings

namespace tamsu::core::config {

using Path = std::filesystem::path;

inline constexpr std::string_view kFolderName = ".tamsu";
inline constexpr std::string_view kLegacyFolderName = ".ovra-agent";

// TAMSU_STORAGE_ROOT taken unchanged (present counts even when empty, no "~"
// expansion); else APP_DATA_DIR/tamsu; else none.
std::optional<Path> process_storage_root();

// The global folder: the storage root itself, else $HOME/.tamsu, else
// $USERPROFILE/.tamsu, else the relative ".tamsu".
Path preferred_global_settings_dir();

// The legacy global folder: <storage root>/.ovra-agent, else in the home
// folder as above, else the relative ".ovra-agent".
Path global_dir();

// "~" and "~/rest" against HOME (else USERPROFILE, even when empty); "~name"
// and everything else unchanged. Without either variable the text stays.
Path expand_user_path(std::string_view text);

// Absolute form with symbolic links resolved, or the path unchanged when the
// file system cannot give one (missing path, empty path).
Path normalize_path(const Path& path);

// True when the file system gives the item's metadata, following symbolic
// links; a dangling link or any error counts as missing.
bool path_exists(const Path& path);

// Equality component by component: "a/b/" equals "a/b", "a//b" and "a/./b".
bool same_path(const Path& a, const Path& b);
// True when `folder`'s components, compared as same_path() does, are the first
// components of `path` (a path lies under itself).
bool path_is_under(const Path& path, const Path& folder);

// The preferred path if it exists; else the legacy path if it exists; else
// the preferred path.
Path choose_existing_path(Path preferred, Path legacy);

// Both paths in order, the second dropped when same_path() as the first.
std::vector<Path> unique_paths(Path first, Path second);

Path global_settings_path();
Path global_agents_md_path();
Path preferred_global_resource_dir(std::string_view name);
std::vector<Path> global_resource_dir_candidates(std::string_view name);

// The nearest folder, from `dir` (normalised) up to the file-system root, that
// holds a project marker (.git, Cargo.toml, package.json, go.mod,
// pyproject.toml, .hg, AGENTS.md, CLAUDE.md) or, outside the home folder,
// .tamsu/settings.json or .ovra-agent/settings.json.
std::optional<Path> project_root(const Path& dir);

// While one lives, project_root() and everything built on it (the project
// base, the project settings and resource folders) walk up from a folder
// once and answer again from memory; the answers go with the last one. For
// work that asks about the same folders many times while they stay as they
// are, such as a session's preparation.
class ProjectRootMemo {
 public:
  ProjectRootMemo();
  ~ProjectRootMemo();
  ProjectRootMemo(const ProjectRootMemo&) = delete;
  ProjectRootMemo& operator=(const ProjectRootMemo&) = delete;
};

// The project folder (<project base>/.tamsu) and the legacy project folder
// (<project base>/.ovra-agent); the project base is the project root, else
// the normalised directory.
Path preferred_project_settings_dir(const Path& dir);
Path project_dir(const Path& dir);
Path project_settings_path(const Path& dir);
// The project base itself, and the settings path for a base already found:
// a caller that needs several of these walks up to the root once.
Path project_base(const Path& dir);
Path project_settings_path_at(const Path& base);
Path preferred_project_resource_dir(const Path& dir, std::string_view name);
std::vector<Path> project_resource_dir_candidates(const Path& dir, std::string_view name);

// Stored files steered by the settings' storage record. A storage root wins
// over db_path and artifacts_dir; root_dir applies only without a storage
// root; "~" in the settings is expanded.
Path preferred_session_db_path(const settings::StorageSettings& storage);
Path session_db_path(const settings::StorageSettings& storage);
Path preferred_artifacts_dir(const settings::StorageSettings& storage);
Path artifacts_dir(const settings::StorageSettings& storage);
Path preferred_request_metrics_log_path(const settings::StorageSettings& storage);
Path request_metrics_log_path(const settings::StorageSettings& storage);
Path preferred_auth_path(const settings::StorageSettings& storage);
// TAMSU_AUTH_PATH first, when valid UTF-8 and not blank (trimmed, "~" expanded).
Path auth_path(const settings::StorageSettings& storage);
Path preferred_update_check_cache_path(const settings::StorageSettings& storage);
// The update check's cache: in the storage folder when pinned, else the global
// folder's copy, or the legacy one while only it exists.
Path update_check_cache_path(const settings::StorageSettings& storage);
Path preferred_tui_debug_log_path(const settings::StorageSettings& storage);

}  // namespace tamsu::core::config

/*
 * Works out where settings, sessions, artifacts and resources live, creating none of them.
 * EnvSnapshot reads the environment, and its methods prefer a storage root over the home folder
 * and that over a relative path. Project paths hang from a base found by walking up to a marked
 * folder; while a ProjectRootMemo lives, those answers are kept in one table shared by all
 * threads. Callers then get the preferred path, or a choice between it and the legacy one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "storage/layout.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/storage/config.hpp"

namespace tamsu::core::config {
namespace detail {

// Reading all the variables at once lets every path derived from one snapshot rest on the same
// values.
EnvSnapshot EnvSnapshot::read() {
  EnvSnapshot snapshot;
  snapshot.storage_root = env::get("TAMSU_STORAGE_ROOT");
  snapshot.app_data_dir = env::get("APP_DATA_DIR");
  snapshot.home = env::get("HOME");
  snapshot.userprofile = env::get("USERPROFILE");
  return snapshot;
}

// TAMSU_STORAGE_ROOT wins over APP_DATA_DIR and is used as given, with no "~" expansion and no
// subfolder added.
std::optional<Path> EnvSnapshot::root() const {
  if (storage_root) return Path(*storage_root);
  // The data folder's subfolder is the current folder name without its dot.
  if (app_data_dir) return Path(*app_data_dir) / kFolderName.substr(1);
  return std::nullopt;
}

Path EnvSnapshot::global_folder() const {
  if (auto r = root()) return *r;
  if (const auto& h = home_value()) return Path(*h) / kFolderName;
  return Path(kFolderName);
}

// With a storage root this is a folder inside the one global_folder returns; otherwise the two lie
// side by side.
Path EnvSnapshot::legacy_global_folder() const {
  if (auto r = root()) return *r / kLegacyFolderName;
  if (const auto& h = home_value()) return Path(*h) / kLegacyFolderName;
  return Path(kLegacyFolderName);
}

// Only "~" and a leading "~/" are expanded: with home /home/u, "~/db" gives /home/u/db, while
// "~other/db" stays as it is. Without a home the text is returned unchanged.
Path EnvSnapshot::expand(std::string_view text) const {
  if (text.empty()) return Path();
  const auto& h = home_value();
  if (text == "~") return h ? Path(*h) : Path("~");
  if (text.substr(0, 2) == "~/") {
    if (!h) return Path(text);
    std::string_view rest = text.substr(2);
    // Joining an empty path would leave a trailing separator, so "~/" is handled apart.
    return rest.empty() ? Path(*h) : Path(*h) / Path(rest);
  }
  return Path(text);
}

Path storage_folder(const EnvSnapshot& env, const StorageChoice& storage) {
  if (auto r = env.root()) return *r;
  if (storage.root_dir) return env.expand(*storage.root_dir);
  return env.global_folder();
}

// The order is environment root, then db_path, then root_dir, then the global folder. With both
// db_path and root_dir set, the database follows db_path while artifacts without a path of their
// own still go under root_dir.
Path preferred_session_db(const EnvSnapshot& env, const StorageChoice& storage) {
  if (auto r = env.root()) return *r / kSessionsDb;
  if (storage.db_path) return env.expand(*storage.db_path);
  return storage_folder(env, storage) / kSessionsDb;
}

Path preferred_artifacts(const EnvSnapshot& env, const StorageChoice& storage) {
  if (auto r = env.root()) return *r / kArtifacts;
  if (storage.artifacts_dir) return env.expand(*storage.artifacts_dir);
  return storage_folder(env, storage) / kArtifacts;
}

namespace {

// Owned by the user running us or by root. Anyone may write into a shared
// folder such as /tmp, so a settings file another user planted there must not
// become the project settings of every folder below it.
bool owned_by_us_or_root(const Path& path) {
  struct stat st;
  // A path that cannot be examined counts as not ours, so its marker is refused.
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// `folder`/`name`/settings.json is a settings marker when it exists and it,
// the folder holding it and `folder` itself are all ours or root's.
bool settings_marker_in(const Path& folder, std::string_view name) {
  const Path holder = folder / name;
  const Path marker = holder / "settings.json";
  return path_exists(marker) && owned_by_us_or_root(marker) && owned_by_us_or_root(holder) &&
         owned_by_us_or_root(folder);
}

// Returns the nearest marked folder at or above dir, or nothing when the walk reaches the top. The
// start and the home folder are both resolved first, so a home reached through a symbolic link
// still compares equal.
std::optional<Path> walk_to_project_root(const EnvSnapshot& env, const Path& dir) {
  const Path start = normalize_path(dir);
  std::optional<Path> home;
  if (const auto& h = env.home_value()) home = normalize_path(Path(*h));

  for (Path folder = start;;) {
    bool marked = false;
    for (std::string_view marker : kProjectMarkers) {
      if (path_exists(folder / marker)) {
        marked = true;
        break;
      }
    }
    if (marked) return folder;
    // Without a storage root these two files in the home folder are the
    // global settings, so they do not make the home folder a project.
    if (settings_marker_in(folder, kFolderName) || settings_marker_in(folder, kLegacyFolderName)) {
      // For the home folder the walk goes on upward instead of stopping. A marker from
      // kProjectMarkers does make home a project, because that test comes first.
      if (!home || !same_path(folder, *home)) return folder;
    }
    Path parent = folder.parent_path();
    // The parent of "/" is "/" and the parent of an empty path is empty, so this ends the walk for
    // absolute and relative paths alike.
    if (parent.native() == folder.native()) break;
    folder = std::move(parent);
  }
  return std::nullopt;
}

// The answers kept while a ProjectRootMemo lives, by folder and home folder:
// the root, and the base (the root, else the normalised folder).
struct RootMemo {
  using Key = std::pair<std::string, std::optional<std::string>>;
  // Guards the scope count and both maps.
  std::mutex mutex;
  int scopes = 0;
  // A stored nullopt means that the walk found no root, which differs from a key that is not
  // there.
  std::map<Key, std::optional<Path>> roots;
  std::map<Key, Path> bases;
};

RootMemo& root_memo() {
  static RootMemo memo;
  return memo;
}

std::optional<Path> project_root_in(const EnvSnapshot& env, const Path& dir) {
  // A relative folder's answer depends on the current folder: always walked.
  if (!dir.is_absolute()) return walk_to_project_root(env, dir);
  RootMemo& memo = root_memo();
  // The home folder is part of the key because it can change the result of the walk.
  auto key = std::make_pair(dir.native(), env.home_value());
  {
    std::lock_guard lock(memo.mutex);
    if (memo.scopes == 0) return walk_to_project_root(env, dir);
    if (auto it = memo.roots.find(key); it != memo.roots.end()) return it->second;
  }
  // The walk reads the disk, so it runs without the mutex here. Two threads may walk the same
  // folder; emplace then keeps the first answer.
  auto root = walk_to_project_root(env, dir);
  std::lock_guard lock(memo.mutex);
  // The last scope may have ended during the walk. Storing the answer then would leave it behind
  // after the maps were cleared.
  if (memo.scopes > 0) memo.roots.emplace(std::move(key), root);
  return root;
}

}  // namespace

Path project_base(const EnvSnapshot& env, const Path& dir) {
  auto walk = [&] {
    if (auto root = project_root_in(env, dir)) return *root;
    return normalize_path(dir);
  };
  if (!dir.is_absolute()) return walk();
  RootMemo& memo = root_memo();
  auto key = std::make_pair(dir.native(), env.home_value());
  bool remembered = false;
  {
    std::lock_guard lock(memo.mutex);
    remembered = memo.scopes > 0;
    if (auto it = memo.bases.find(key); remembered && it != memo.bases.end()) return it->second;
  }
  // walk locks the same mutex inside project_root_in, so it must run after the block above has
  // released it.
  if (!remembered) return walk();
  Path base = walk();
  std::lock_guard lock(memo.mutex);
  if (memo.scopes > 0) memo.bases.emplace(std::move(key), base);
  return base;
}

}  // namespace detail

using detail::EnvSnapshot;

std::optional<Path> process_storage_root() { return EnvSnapshot::read().root(); }

Path preferred_global_settings_dir() { return EnvSnapshot::read().global_folder(); }

Path global_dir() { return EnvSnapshot::read().legacy_global_folder(); }

Path expand_user_path(std::string_view text) { return EnvSnapshot::read().expand(text); }

// canonical needs the path to exist. On failure the path comes back as given, possibly still
// relative or holding "..".
Path normalize_path(const Path& path) {
  std::error_code ec;
  Path canonical = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return canonical;
}

// stat follows symbolic links, so a dangling link counts as missing, as does a path that may not
// be reached.
bool path_exists(const Path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Components as a path comparison sees them: no empty parts from repeated or
// trailing separators, and "." only as the first part of a relative path.
std::vector<std::string> components(const Path& path) {
  std::vector<std::string> out;
  for (const Path& part : path) {
    const std::string& text = part.native();
    if (text.empty()) continue;
    if (text == "." && !out.empty()) continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

// Compares text without asking the disk: "/a//b/" equals "/a/b", but "/a/../b" differs from "/b"
// and "./a" from "a".
bool same_path(const Path& a, const Path& b) { return components(a) == components(b); }

// Whole components are compared, so "/a/bc" is not under "/a/b", while a folder is under itself.
// The size test must come first because std::equal reads as many parts of p as f has.
bool path_is_under(const Path& path, const Path& folder) {
  const auto p = components(path);
  const auto f = components(folder);
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

// The legacy path is returned only when it alone exists; when neither does, the preferred one is
// where a new file belongs.
Path choose_existing_path(Path preferred, Path legacy) {
  if (path_exists(preferred)) return preferred;
  if (path_exists(legacy)) return legacy;
  return preferred;
}

std::vector<Path> unique_paths(Path first, Path second) {
  std::vector<Path> out;
  // Compared before the moves, which leave first and second unspecified.
  const bool same = same_path(first, second);
  out.push_back(std::move(first));
  if (!same) out.push_back(std::move(second));
  return out;
}

Path global_settings_path() {
  const EnvSnapshot env = EnvSnapshot::read();
  return choose_existing_path(env.global_folder() / "settings.json", env.legacy_global_folder() / "settings.json");
}

Path global_agents_md_path() {
  const EnvSnapshot env = EnvSnapshot::read();
  return choose_existing_path(env.global_folder() / "AGENTS.md", env.legacy_global_folder() / "AGENTS.md");
}

Path preferred_global_resource_dir(std::string_view name) { return preferred_global_settings_dir() / name; }

std::vector<Path> global_resource_dir_candidates(std::string_view name) {
  const EnvSnapshot env = EnvSnapshot::read();
  return unique_paths(env.global_folder() / name, env.legacy_global_folder() / name);
}

// Scopes may nest or overlap across threads. While one lives, a folder already looked up keeps its
// answer even if a marker is added or removed on disk.
ProjectRootMemo::ProjectRootMemo() {
  std::lock_guard lock(detail::root_memo().mutex);
  ++detail::root_memo().scopes;
}

ProjectRootMemo::~ProjectRootMemo() {
  auto& memo = detail::root_memo();
  std::lock_guard lock(memo.mutex);
  // Only the last scope to end clears the answers, so an inner scope does not empty the table for
  // an outer one.
  if (--memo.scopes == 0) {
    memo.roots.clear();
    memo.bases.clear();
  }
}

std::optional<Path> project_root(const Path& dir) { return detail::project_root_in(EnvSnapshot::read(), dir); }

Path preferred_project_settings_dir(const Path& dir) {
  return detail::project_base(EnvSnapshot::read(), dir) / kFolderName;
}

Path project_dir(const Path& dir) { return detail::project_base(EnvSnapshot::read(), dir) / kLegacyFolderName; }

Path project_base(const Path& dir) { return detail::project_base(EnvSnapshot::read(), dir); }

Path project_settings_path(const Path& dir) { return project_settings_path_at(project_base(dir)); }

// Takes a base that is already known and does no walk, unlike project_settings_path.
Path project_settings_path_at(const Path& base) {
  return choose_existing_path(base / kFolderName / "settings.json", base / kLegacyFolderName / "settings.json");
}

Path preferred_project_resource_dir(const Path& dir, std::string_view name) {
  return preferred_project_settings_dir(dir) / name;
}

std::vector<Path> project_resource_dir_candidates(const Path& dir, std::string_view name) {
  // One base serves both candidates, so they belong to the same project; the preferred folder
  // comes first.
  const Path base = detail::project_base(EnvSnapshot::read(), dir);
  return unique_paths(base / kFolderName / name, base / kLegacyFolderName / name);
}

}  // namespace tamsu::core::config

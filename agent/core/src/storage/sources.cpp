/*
 * Builds the lists of paths to watch for settings and credentials. A folder's list starts with the
 * global settings files and then climbs through its parents, as a project marker or settings file
 * may appear at each level.
 */
#include "tamsu/core/storage/sources.hpp"

#include "layout.hpp"

namespace tamsu::core::config {

std::vector<fs::WatchedPath> global_settings_sources() {
  const detail::EnvSnapshot env = detail::EnvSnapshot::read();
  return {{env.global_folder() / "settings.json", true}, {env.legacy_global_folder() / "settings.json", true}};
}

std::vector<fs::WatchedPath> settings_sources(const Path& dir) {
  std::vector<fs::WatchedPath> out = global_settings_sources();
  // "/a/b" adds entries for /a/b, /a and /. The root is its own parent, which ends the loop; a
  // relative path ends at an empty parent.
  for (Path folder = dir.lexically_normal();;) {
    for (std::string_view marker : detail::kProjectMarkers) out.push_back({folder / marker, false});
    out.push_back({folder / kFolderName / "settings.json", true});
    out.push_back({folder / kLegacyFolderName / "settings.json", true});
    Path parent = folder.parent_path();
    if (parent.native() == folder.native() || parent.empty()) break;
    folder = std::move(parent);
  }
  return out;
}

std::vector<fs::WatchedPath> auth_sources(const settings::StorageSettings& storage) {
  const detail::EnvSnapshot env = detail::EnvSnapshot::read();
  // The path in use comes first, and the other two may repeat it.
  return {{auth_path(storage), true},
          {preferred_auth_path(storage), true},
          {env.legacy_global_folder() / detail::kAuthJson, true}};
}

}  // namespace tamsu::core::config

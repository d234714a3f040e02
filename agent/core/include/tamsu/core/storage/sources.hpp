#pragma once
// The paths that reading settings or the credential file depends on, for a
// change stamp (core::fs::watch_changes) made before the read: the files
// read, and those whose appearance would make the read take another file.

#include <vector>

#include "tamsu/core/fs/change_watch.hpp"
#include "tamsu/core/storage/config.hpp"

namespace tamsu::core::config {

// Settings::load_global and Settings::load_project(dir): both global folders'
// settings files, and in `dir` and every folder above it the project markers
// and both settings files (which decide the project's folder). `dir` absolute.
std::vector<fs::WatchedPath> settings_sources(const Path& dir);

// Settings::load_global alone: both global folders' settings files.
std::vector<fs::WatchedPath> global_settings_sources();

// The credential file the storage record names, its preferred place and the
// legacy copy a migration would move there.
std::vector<fs::WatchedPath> auth_sources(const settings::StorageSettings& storage);

}  // namespace tamsu::core::config

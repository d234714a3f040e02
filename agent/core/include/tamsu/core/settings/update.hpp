#pragma once
// Read-change-write of a settings file under one lock, so writers in this
// process (the desktop's commands, its skill switches) and in other processes
// (a running `tamsu`) never lose each other's change: a process-wide mutex,
// then an exclusive flock on "<file>.lock" beside the file, held from the
// load to the end of the save. Every writer of a settings file goes through
// here.

#include <filesystem>
#include <functional>

#include "tamsu/core/settings/settings.hpp"

namespace tamsu::core::settings {

// Changes the settings in place; false leaves the file as it is.
using SettingsChange = std::function<bool(Settings&)>;

// Loads the file (Settings::load_from_file: defaults, with a warning, for a
// broken one), applies `change` and saves with Settings::save_to_file (which
// refuses to replace a broken file). Returns the settings as changed. Throws
// IoError from the lock or the save.
Settings update_settings_file(const std::filesystem::path& path, const SettingsChange& change);
// The same, loading from `load_from` (a legacy location, say) and saving to `path`.
Settings update_settings_file(const std::filesystem::path& path, const std::filesystem::path& load_from,
                              const SettingsChange& change);

// The same for the global settings: Settings::load_global, then save_global.
Settings update_global_settings(const SettingsChange& change);

// The same for the project settings of `dir`: Settings::load_project, then save_project.
Settings update_project_settings(const std::filesystem::path& dir, const SettingsChange& change);

// The lock file of a settings file.
std::filesystem::path settings_lock_path(const std::filesystem::path& settings_path);

}  // namespace tamsu::core::settings

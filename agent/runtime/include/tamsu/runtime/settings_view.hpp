#pragma once
// The settings a session runtime works with: the global file merged with the
// project's, as far as the project may decide.
//
// A project settings file is outside input (a cloned repository). Where a
// provider request goes, which headers it carries and which environment
// variable becomes its key, and how freely tools run, are honoured from it
// only when the user trusts the project (project_trust.hpp). Otherwise the
// view keeps the global file's `providers` list whole, each `models` entry
// keeps the global file's `base_url` for its id (none for a model only the
// project defines), and the execution mode may only tighten to safety. The
// model registry, runtime resolution, credential sources and live model lists
// take their settings from this view, never from a plain merge.

#include <filesystem>

#include "tamsu/core/settings/settings.hpp"

namespace tamsu::runtime {

// The view of `global` merged with `project`, the project file belonging to
// `project_dir`. When an untrusted project's values are left out, one warning
// naming the project's settings file goes to standard error. Never fails.
core::settings::Settings runtime_settings_view(const core::settings::Settings& global,
                                               const core::settings::Settings& project,
                                               const std::filesystem::path& project_dir);

// The same over the files of `project_dir`: load_global, load_project.
core::settings::Settings load_runtime_settings(const std::filesystem::path& project_dir);

}  // namespace tamsu::runtime

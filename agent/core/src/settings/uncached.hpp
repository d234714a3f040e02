#pragma once
// The settings files as they are on disk now, whatever a SettingsReadScope
// has kept: for the updates, which read, change and write under a lock.

#include <filesystem>

#include "tamsu/core/settings/settings.hpp"

namespace tamsu::core::settings::detail {

// Settings::load_global's steps: the legacy migrations and the file.
Settings load_global_from_disk();
// Settings::load_project_at's steps for a project base.
Settings load_project_from_disk(const std::filesystem::path& base);

}  // namespace tamsu::core::settings::detail

#pragma once
// The user's LM Studio set-up: the report of what is found, the search-path
// line added to the shell start-up files, and the install, open and refresh
// commands. Each runs only on the user's command.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/auth/lm_studio/runner.hpp"

namespace tamsu::desktop::auth::lm_studio {

struct DesktopLmStudioEnvironment {
  std::optional<std::string> app_path, app_version, home_path, bin_path, cli_path, cli_version, cli_source;
  bool cli_in_shell_path = false;
  std::vector<std::string> shell_config_paths;
  std::vector<std::string> notes;
  bool operator==(const DesktopLmStudioEnvironment&) const = default;
};
nlohmann::ordered_json to_json(const DesktopLmStudioEnvironment& environment);

// LM Studio's AppImage: the first file named "LM-Studio….AppImage" (any case,
// "-", "_" or " " inside the name) in the folders `app_locations` names.
std::optional<std::filesystem::path> find_lm_studio_app_path();
// Blocks: asks the login shells and runs `lms --version`. Never fails.
DesktopLmStudioEnvironment lm_studio_environment();

// Appends `export PATH="$PATH:{bin}"` to the start-up files that do not
// mention the folder yet; the files changed. Blocks.
std::vector<std::filesystem::path> add_lm_studio_bin_to_shell_path(const std::filesystem::path& bin);
// The repair command's record. Blocks.
DesktopLmStudioCommandResult repair_lm_studio_cli_path();

// The vendor's script, fetched over verified https into a private folder and
// run whole by bash with no terminal input.
asio::awaitable<DesktopLmStudioCommandResult> run_lm_studio_installer();
// Starts the AppImage, which runs on after the command.
asio::awaitable<DesktopLmStudioCommandResult> open_lm_studio_app_command();

// Ends the user's own processes whose program lies inside the LM Studio home
// or is its AppImage (whose own process ends the application it mounted):
// SIGTERM, then SIGKILL to those still there after the pause. The progress
// sentences. Blocks.
std::vector<std::string> quit_lm_studio_for_refresh();
// Removes the CLI's "lms-key…" files in the home's .internal folder. Blocks.
std::vector<std::filesystem::path> remove_lms_passkey_files_in_home(const std::filesystem::path& home);
asio::awaitable<DesktopLmStudioCommandResult> desktop_lm_studio_refresh_install();

}  // namespace tamsu::desktop::auth::lm_studio

#pragma once
// The main window brought forward, the relaunch after an update, and how a
// relaunched process knows it was one.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::windows {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kUpdateRelaunchFlag = "--tamsu-update-relaunch";
inline constexpr std::string_view kRelaunchFailure =
    "The update was installed, but Tamsu could not relaunch. Quit Tamsu and open it from Applications.";

// Whether one argument (the program path included) is exactly the flag.
bool update_relaunch_requested(std::span<const std::string> args);
// The same over this process's command line, read anew each call.
bool update_relaunch_requested();

// Shows, unminimises and focuses the window "main"; each failed request
// writes its own line to standard error and the next is still made. No
// window "main": nothing happens. Main thread.
void show_and_focus_main_window(shell::App& app);

// Records the environment as it is now, at the very start of the program.
// A relaunch starts the new instance from it, as the system would start it,
// so the instance reads the user's own settings anew instead of taking what
// this one wrote (the proxy variables, the data folder, the account's
// storage root) for them. Without a record the new instance inherits the
// environment as it is.
void record_start_environment();

// Starts `program` with the relaunch flag in a session of its own, its
// standard streams on the null device, and does not wait for it. Nothing on
// success; the cause otherwise (`program` is not a regular file, it could not
// be started).
std::optional<std::string> start_relaunch(const std::filesystem::path& program);

// desktop_relaunch_after_update.
void register_window_lifecycle_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::windows

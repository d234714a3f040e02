#pragma once
// The application's identity, build settings shared with the interface's
// configuration.

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::shell {

// The application identifier (one GtkApplication per user under it).
std::string_view application_identifier();
// The identifier of the cloud edition; the shipped identifier is this one.
std::string_view cloud_application_identifier();
inline constexpr std::string_view kProductName = "Tamsu";
inline constexpr std::string_view kVersion = "0.0.2-beta.3";

// The application data folder: $XDG_DATA_HOME, else ~/.local/share, then the
// identifier; nothing without either variable.
std::optional<std::string> application_data_folder(std::string_view identifier);
// APP_DATA_DIR, when unset, set to the application data folder: the session
// store picks its storage by whether it is set, so this comes before any read.
void default_app_data_dir();

}  // namespace tamsu::desktop::shell

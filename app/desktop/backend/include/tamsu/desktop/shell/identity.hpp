#pragma once
// The application's identity, build settings shared with the interface's
// configuration.

#include <string_view>

namespace tamsu::desktop::shell {

// The application identifier (one GtkApplication per user under it).
std::string_view application_identifier();
// The identifier of the cloud edition; the shipped identifier is this one.
std::string_view cloud_application_identifier();
inline constexpr std::string_view kProductName = "Tamsu";
inline constexpr std::string_view kVersion = "0.0.2-beta.3";

}  // namespace tamsu::desktop::shell

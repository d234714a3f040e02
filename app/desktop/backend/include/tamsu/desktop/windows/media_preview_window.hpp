#pragma once
// The media preview window: opened hidden with its payload for one request
// id, revealed only for that id. At most one exists; a new one replaces it.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::windows {

inline constexpr std::string_view kMediaPreviewLabel = "media-preview";
inline constexpr std::string_view kMediaPreviewDefaultTitle = "Tamsu Media";

// At least one character, only ASCII letters, digits and "-".
bool valid_request_id(std::string_view id);
// The interface's page in preview mode for `id` (a valid id needs no escaping).
std::string media_preview_url(std::string_view id);
// Sets the payload and the native-material flag before the page's scripts.
std::string media_preview_initialization_script(const nlohmann::json& payload);
// "dark" or "light" from the payload's `theme`; anything else: the system's.
shell::WindowTheme media_preview_theme(const nlohmann::json& payload);
// The window's settings for `id`, `title` (trimmed, else the default) and `payload`.
shell::WindowSpec media_preview_window_spec(std::string_view id, std::string_view title, const nlohmann::json& payload);
// Whether the query of `url`, read as form pairs, has mediaPreviewRequest=`id`.
bool url_names_request(std::string_view url, std::string_view id);

// desktop_open_media_preview_window and desktop_reveal_media_preview_window.
void register_media_preview_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::windows

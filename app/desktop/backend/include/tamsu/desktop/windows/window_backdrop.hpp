#pragma once
// The native backdrop under the main window's transparent web view: the
// window's background, the sidebar strip and the tint pane behind the session
// list, sized to the interface's columns.

#include <string_view>

#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/desktop/windows/rect.hpp"

namespace tamsu::desktop::windows {

inline constexpr std::string_view kPaneIdentifier = "tamsu-session-backing";

struct BackdropLayout {
  Rect sidebar;  // the sidebar material, clamped to the container
  Rect pane;     // the tint pane between the navigation rail and the sidebar's right edge
  bool pane_visible = false;
  bool operator==(const BackdropLayout&) const = default;
};

// Where the backdrop's parts go in a container of `bounds`.
BackdropLayout backdrop_layout(const Rect& bounds, const shell::Backdrop& backdrop);

// desktop_set_window_backdrop.
void register_backdrop_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::windows

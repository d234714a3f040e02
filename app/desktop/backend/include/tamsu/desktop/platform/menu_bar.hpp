#pragma once
// The status item in the desktop's panel: the unread count as its label,
// the application's name and count as its title, and a menu that brings the
// main window forward or quits. There is one per process, made at start-up.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamsu::desktop::platform {

class MenuBarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kMenuBarItemId = "tamsu-menu-bar";

// "" for 0, the number up to 99, "99+" beyond.
std::string title_for_count(std::uint64_t count);
// "Tamsu", "Tamsu, 1 unread message", "Tamsu, N unread messages".
std::string tooltip_for_count(std::uint64_t count);

// The item as the panel shows it. Main thread only.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
};

struct StatusItemActions {
  std::function<void()> show_main_window;
  std::function<void()> quit;
};

// The AppIndicator form (StatusNotifierItem over the session bus): label,
// title, the glyph and the "Show Tamsu" / "Quit Tamsu" menu. Needs GTK to be
// initialised. The panel's part is made on the main loop once a
// status-notifier watcher or an X system tray is there to show it; until
// then the item keeps what it is told. Throws MenuBarError.
std::unique_ptr<StatusItem> make_indicator_item(const StatusItemActions& actions);

// The 36 × 36 glyph, 4 bytes a pixel (red, green, blue, alpha).
const std::string& menu_bar_glyph_rgba();

// Makes the process's item and keeps it. Throws MenuBarError.
void setup_menu_bar(const StatusItemActions& actions);
// Keeps `item` as the process's item (the previous one goes), showing the
// last count set; nothing forgets it. No item forgets the count too.
void install_menu_bar_item(std::unique_ptr<StatusItem> item);

inline constexpr const char* kMenuBarUnavailable = "Tamsu menu bar item is unavailable.";

// Sets label and title for `count`; false before an item exists, whose making
// shows this count then (the item is made once the window's page has painted,
// after the page may have set one): an ordinary start, so no exception.
bool desktop_set_menu_bar_unread_count(std::uint64_t count);

}  // namespace tamsu::desktop::platform

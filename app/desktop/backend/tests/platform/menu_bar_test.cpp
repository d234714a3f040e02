#include "tamsu/desktop/platform/menu_bar.hpp"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <set>

#include "private_bus_environment.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/fake_desktop_services.hpp"
#include "tamsu/testing/fake_system_tray.hpp"
#include "tamsu/testing/private_display.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::platform {
namespace {

TEST(MenuBarTexts, TitleAndTooltipFollowTheCount) {
  struct Case {
    std::uint64_t count;
    const char* title;
    const char* tooltip;
  } cases[] = {
      {0, "", "Tamsu"},
      {1, "1", "Tamsu, 1 unread message"},
      {2, "2", "Tamsu, 2 unread messages"},
      {99, "99", "Tamsu, 99 unread messages"},
      {100, "99+", "Tamsu, 100 unread messages"},
      {18446744073709551615ull, "99+", "Tamsu, 18446744073709551615 unread messages"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_for_count(c.count), c.title) << c.count;
    EXPECT_EQ(tooltip_for_count(c.count), c.tooltip) << c.count;
  }
}

TEST(MenuBarTexts, TheGlyphIsAShapeOnTransparency) {
  const std::string& glyph = menu_bar_glyph_rgba();
  ASSERT_EQ(glyph.size(), 5184u);
  std::size_t opaque = 0, clear = 0;
  for (std::size_t i = 3; i < glyph.size(); i += 4) (glyph[i] == 0 ? clear : opaque)++;
  EXPECT_GT(opaque, 200u);
  EXPECT_GT(clear, 200u);
  EXPECT_EQ(glyph[3], 0);  // the corner is outside the shape
}

TEST(MenuBarCount, FailsBeforeTheItemExists) {
  EXPECT_FALSE(desktop_set_menu_bar_unread_count(3));
  install_menu_bar_item(nullptr);  // the count the item would show once made
}

// GLib reads the user's runtime folder once a process: every case that makes
// the item writes its glyph under this one, which goes when the program ends.
const std::filesystem::path& item_runtime_folder() {
  static const testing::TempDir folder("menu-runtime");
  return folder.path();
}

// The real item on a private display and bus, read back through the watcher
// as a panel reads it.
TEST(MenuBarIndicator, TheItemShowsCountTitleAndGlyphAndItsMenuActs) {
  // The process keeps its item, which nothing in the program takes away: the
  // test does once it ends, so the cases after it meet a process without one.
  struct Forget {
    ~Forget() { install_menu_bar_item(nullptr); }
  } forget;
  core::env::ScopedOverride runtime_dir("XDG_RUNTIME_DIR", item_runtime_folder().string());
  testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  testing::FakeStatusNotifierWatcher watcher;
  int shown = 0, quits = 0;
  // The page may count its unread messages before the item is made: the item shows that count.
  EXPECT_FALSE(desktop_set_menu_bar_unread_count(4));
  setup_menu_bar({[&] { ++shown; }, [&] { ++quits; }});
  ASSERT_TRUE(watcher.wait_for_item());

  auto view = watcher.read_item();
  EXPECT_EQ(view.id, "tamsu-menu-bar");
  EXPECT_EQ(view.title, "Tamsu, 4 unread messages");
  EXPECT_EQ(view.label, "4");
  EXPECT_EQ(view.icon_name, "tamsu-menu-bar");
  EXPECT_EQ(view.icon_theme_path, (item_runtime_folder() / "tamsu" / "icons").string());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(view.icon_theme_path) / "tamsu-menu-bar.png"));
  EXPECT_EQ(view.menu_labels, (std::vector<std::string>{"Show Tamsu", "Quit Tamsu"}));

  EXPECT_TRUE(desktop_set_menu_bar_unread_count(100));
  view = watcher.read_item();
  EXPECT_EQ(view.label, "99+");
  EXPECT_EQ(view.title, "Tamsu, 100 unread messages");
  EXPECT_TRUE(desktop_set_menu_bar_unread_count(0));
  view = watcher.read_item();
  EXPECT_EQ(view.label, "");
  EXPECT_EQ(view.title, "Tamsu");

  watcher.click_menu_item("Show Tamsu");
  EXPECT_TRUE(testing::pump_main_context_until([&] { return shown == 1; }));
  EXPECT_EQ(quits, 0);
  watcher.click_menu_item("Quit Tamsu");
  EXPECT_TRUE(testing::pump_main_context_until([&] { return quits == 1; }));
  EXPECT_EQ(shown, 1);
}

// The process's toplevel windows by their type: a status icon's tray window
// and a menu are ones.
std::multiset<std::string> toplevels() {
  std::multiset<std::string> names;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next) names.insert(G_OBJECT_TYPE_NAME(at->data));
  g_list_free(windows);
  return names;
}

// Where nothing can show the item, nothing of it is made; the first panel
// to come, a status-notifier watcher or an X system tray, gets the item with
// the count set meanwhile, and a tray there from the start gets it at once.
TEST(MenuBarIndicator, TheItemIsMadeOnceAWatcherOrATrayCanShowIt) {
  enum class Panel { WatcherLater, TrayLater, TrayFromTheStart };
  for (Panel panel : {Panel::WatcherLater, Panel::TrayLater, Panel::TrayFromTheStart}) {
    SCOPED_TRACE(static_cast<int>(panel));
    core::env::ScopedOverride runtime_dir("XDG_RUNTIME_DIR", item_runtime_folder().string());
    testing::private_display();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    std::optional<testing::FakeStatusNotifierWatcher> watcher;
    std::optional<testing::FakeSystemTray> tray;
    const auto settle = [] { testing::pump_main_context_until([] { return false; }, std::chrono::milliseconds(300)); };
    if (panel == Panel::TrayFromTheStart) {
      // Its announcement passes before the item listens: the selection's owner alone tells the tray is there.
      tray.emplace();
      settle();
    }
    // The item goes before the panels do, so it never sees them leave.
    struct Forget {
      ~Forget() { install_menu_bar_item(nullptr); }
    } forget;
    const auto before = toplevels();
    setup_menu_bar({[] {}, [] {}});
    EXPECT_TRUE(desktop_set_menu_bar_unread_count(7));

    if (panel != Panel::TrayFromTheStart) {
      settle();
      EXPECT_EQ(toplevels(), before) << "something of the item was made with nothing to show it";
      if (panel == Panel::WatcherLater) watcher.emplace();
      if (panel == Panel::TrayLater) tray.emplace();
    }
    if (watcher) {
      ASSERT_TRUE(watcher->wait_for_item());
      auto view = watcher->read_item();
      EXPECT_EQ(view.label, "7");
      EXPECT_EQ(view.title, "Tamsu, 7 unread messages");
      EXPECT_EQ(view.menu_labels, (std::vector<std::string>{"Show Tamsu", "Quit Tamsu"}));
    } else {
      EXPECT_TRUE(tray->wait_for_dock_request());
      EXPECT_EQ(toplevels().count("GtkTrayIcon"), before.count("GtkTrayIcon") + 1);
    }
  }
}

}  // namespace
}  // namespace tamsu::desktop::platform

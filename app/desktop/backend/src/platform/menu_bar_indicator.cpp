// The status item through libayatana-appindicator3; its GTK headers stay here.
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/desktop/platform/menu_bar.hpp"

namespace tamsu::desktop::platform {

namespace {

namespace fs = std::filesystem;

// The glyph as a PNG in a private folder of the user's runtime directory:
// the panel loads the icon by name from the folder it is told.
fs::path write_glyph() {
  fs::path folder = fs::path(g_get_user_runtime_dir()) / "tamsu" / "icons";
  std::error_code ec;
  core::fs::create_private_directories(folder, ec);
  if (ec) throw MenuBarError("Unable to create the menu bar icon folder: " + ec.message());
  const std::string& rgba = menu_bar_glyph_rgba();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(rgba.data()), GDK_COLORSPACE_RGB, TRUE,
                                               8, 36, 36, 36 * 4, nullptr, nullptr);
  GError* error = nullptr;
  fs::path file = folder / (std::string(kMenuBarItemId) + ".png");
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw MenuBarError("Unable to write the menu bar icon: " + why);
  }
  return folder;
}

struct Actions {
  StatusItemActions actions;
};

void on_show(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Actions*>(data);
  if (a->actions.show_main_window) a->actions.show_main_window();
}

void on_quit(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Actions*>(data);
  if (a->actions.quit) a->actions.quit();
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The item is made once something can show it: a status-notifier watcher on
// the session bus, or on X11 a system tray (the owner of the screen's tray
// selection, which announces itself on the root window). Without either the
// library would fall back to a status icon nobody sees, which loads GTK's
// tray and icon theme and keeps an image for it. Once made, the library
// follows the watcher and the tray coming and going itself.
class IndicatorItem final : public StatusItem {
 public:
  explicit IndicatorItem(const StatusItemActions& actions)
      : actions_(std::make_unique<Actions>(Actions{actions})), icons_(write_glyph()) {
    bus_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher, nullptr,
                                  this, nullptr);
    if (watch_tray()) make_soon();
  }

  ~IndicatorItem() override {
    stop_watching();
    if (idle_ != 0) g_source_remove(idle_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) g_object_unref(menu_);
  }

  void set_title(const std::string& title) override {
    title_ = title;
    if (indicator_ != nullptr) app_indicator_set_label(indicator_, title.c_str(), "99+");
  }
  void set_tooltip(const std::string& tooltip) override {
    tooltip_ = tooltip;
    if (indicator_ != nullptr) app_indicator_set_title(indicator_, tooltip.c_str());
  }

 private:
  static void on_watcher(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<IndicatorItem*>(data)->make_soon();
  }

  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<IndicatorItem*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type == ClientMessage && event->xclient.message_type == self->manager_atom_ &&
        static_cast<Atom>(event->xclient.data.l[1]) == self->tray_atom_)
      self->make_soon();
    return GDK_FILTER_CONTINUE;
  }

  // Listens for a tray's announcement; true when a tray is already there.
  // The root window's events are chosen before the owner is asked, so a tray
  // starting in between is heard.
  bool watch_tray() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    tray_atom_ = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
    manager_atom_ = gdk_x11_get_xatom_by_name_for_display(display, "MANAGER");
    root_ = gdk_screen_get_root_window(screen);
    gdk_window_set_events(root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(root_, on_root_event, this);
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), tray_atom_) != None;
  }

  void stop_watching() {
    if (bus_watch_ != 0) g_bus_unwatch_name(bus_watch_);
    bus_watch_ = 0;
    if (root_ != nullptr) gdk_window_remove_filter(root_, on_root_event, this);
    root_ = nullptr;
  }

  // On the next quiet turn of the main loop, outside the bus's and the
  // window system's dispatch.
  void make_soon() {
    if (indicator_ != nullptr || idle_ != 0) return;
    idle_ = g_idle_add(
        [](gpointer data) {
          auto* self = static_cast<IndicatorItem*>(data);
          self->idle_ = 0;
          self->make();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void make() {
    stop_watching();
    // Without a status-notifier host the library falls back to a status icon
    // and looks for this folder in the default theme's search path; its loop
    // reads past the end of that list unless the folder is found in it. The
    // library appends the folder there itself when it is missing.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons_.c_str());
    std::string id(kMenuBarItemId);
    indicator_ =
        app_indicator_new_with_path(id.c_str(), id.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS, icons_.c_str());
    if (indicator_ == nullptr) {
      std::fprintf(stderr, "[tamsu] Unable to create menu bar item: The status item could not be created\n");
      return;
    }
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    GtkWidget* show = gtk_menu_item_new_with_label("Show Tamsu");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit Tamsu");
    g_signal_connect(show, "activate", G_CALLBACK(on_show), actions_.get());
    g_signal_connect(quit, "activate", G_CALLBACK(on_quit), actions_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // A middle click on the item shows the window without opening the menu.
    app_indicator_set_secondary_activate_target(indicator_, show);
    if (title_) app_indicator_set_label(indicator_, title_->c_str(), "99+");
    if (tooltip_) app_indicator_set_title(indicator_, tooltip_->c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  std::unique_ptr<Actions> actions_;
  fs::path icons_;
  std::optional<std::string> title_;
  std::optional<std::string> tooltip_;
  guint bus_watch_ = 0;
  GdkWindow* root_ = nullptr;
  Atom tray_atom_ = None;
  Atom manager_atom_ = None;
  guint idle_ = 0;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace

std::unique_ptr<StatusItem> make_indicator_item(const StatusItemActions& actions) {
  return std::make_unique<IndicatorItem>(actions);
}

}  // namespace tamsu::desktop::platform

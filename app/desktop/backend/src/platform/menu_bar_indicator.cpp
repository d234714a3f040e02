// The status item through libayatana-appindicator3; its GTK headers stay here.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/desktop/platform/menu_bar.hpp"

namespace tamsu::desktop::menu_bar {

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

class IndicatorItem final : public StatusItem {
 public:
  explicit IndicatorItem(const StatusItemActions& actions) : actions_(std::make_unique<Actions>(Actions{actions})) {
    fs::path icons = write_glyph();
    // Without a status-notifier host the library falls back to a status icon
    // and looks for this folder in the default theme's search path; its loop
    // reads past the end of that list unless the folder is found in it. The
    // library appends the folder there itself when it is missing.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
    std::string id(kMenuBarItemId);
    indicator_ =
        app_indicator_new_with_path(id.c_str(), id.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS, icons.c_str());
    if (indicator_ == nullptr) throw MenuBarError("The status item could not be created");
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
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~IndicatorItem() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) g_object_unref(menu_);
  }

  void set_title(const std::string& title) override { app_indicator_set_label(indicator_, title.c_str(), "99+"); }
  void set_tooltip(const std::string& tooltip) override { app_indicator_set_title(indicator_, tooltip.c_str()); }

 private:
  std::unique_ptr<Actions> actions_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace

std::unique_ptr<StatusItem> make_indicator_item(const StatusItemActions& actions) {
  return std::make_unique<IndicatorItem>(actions);
}

}  // namespace tamsu::desktop::menu_bar

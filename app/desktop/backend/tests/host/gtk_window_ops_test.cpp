// The window operations on a real GTK window on the private display.
#include "host/gtk_window_ops.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tamsu/testing/private_display.hpp"

namespace tamsu::desktop::host {
namespace {

// GTK's dark preference changes only when the page asks for another theme
// than the one it asked for last (each change reloads GTK's whole theme, and
// the page asks for its theme as it starts), and always ends as asked.
TEST(GtkWindowOps, SetThemeChangesTheDarkPreferenceOnlyForAnotherTheme) {
  tamsu::testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkSettings* settings = gtk_widget_get_settings(widget);
  int changes = 0;
  const gulong handler = g_signal_connect(
      settings, "notify::gtk-application-prefer-dark-theme",
      G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }), &changes);
  const auto dark = [&] {
    gboolean value = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
    return value != FALSE;
  };
  // The theme asked for, whether GTK prefers dark after it, and GTK's changes so far.
  const std::vector<std::pair<nlohmann::json, std::pair<bool, int>>> steps = {
      {nullptr, {false, 0}},   // the system's theme, as at start: nothing to change
      {nullptr, {false, 0}},   //
      {"dark", {true, 1}},     //
      {"dark", {true, 1}},     // the same again
      {"light", {false, 2}},   //
      {nullptr, {false, 3}},   // back to the system's
      {"light", {false, 4}},   // the same value, but set by the page this time
      {"light", {false, 4}}};  //
  for (std::size_t i = 0; i < steps.size(); ++i) {
    nlohmann::json out;
    const auto& [theme, expected] = steps[i];
    EXPECT_EQ(gtk_window_operate(GTK_WINDOW(widget), nullptr, "set_theme", {{"value", theme}}, out), std::nullopt);
    EXPECT_EQ(dark(), expected.first) << "step " << i;
    EXPECT_EQ(changes, expected.second) << "step " << i;
  }
  g_signal_handler_disconnect(settings, handler);
  gtk_widget_destroy(widget);
}

// Runs GTK's main context until `done` holds or two seconds pass.
template <class F>
bool iterate_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// The workspace's page asks for the minimum its rails need, 980 × 680, and used to replace the main window's own
// 1192 × 760 with it, so the window shrank below it on a screen that holds it; another window's minimum is its
// page's.
TEST(GtkWindowOps, ThePageKeepsTheMainWindowAtItsOwnMinimum) {
  tamsu::testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const auto shrunk_to = [](GtkWindow* window, windows::WindowPort* sizing, std::pair<int, int> want) {
    nlohmann::json out;
    EXPECT_EQ(gtk_window_operate(window, nullptr, "set_min_size", {{"width", 980}, {"height", 680}}, out, sizing),
              std::nullopt);
    gtk_window_resize(window, 900, 600);
    std::pair<int, int> size;
    const bool settled = iterate_until([&] {
      gtk_window_get_size(window, &size.first, &size.second);
      return size == want;
    });
    EXPECT_TRUE(settled) << size.first << "x" << size.second;
  };
  GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(main), 1480, 980);
  gtk_widget_show(main);
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(main); }));
  const auto sizing = windows::gtk_window_port(main);
  shrunk_to(GTK_WINDOW(main), sizing.get(), {1192, 760});
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 1200, 800);
  gtk_widget_show(other);
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(other); }));
  shrunk_to(GTK_WINDOW(other), nullptr, {980, 680});
  gtk_widget_destroy(other);
  gtk_widget_destroy(main);
}

}  // namespace
}  // namespace tamsu::desktop::host

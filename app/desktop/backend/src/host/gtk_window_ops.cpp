// The framework's window operations on GTK: sizes in logical points,
// positions from the top-left corner of the screen, the system's drag and
// resize, the urgency hint for attention; a launcher badge is not offered.
#include "gtk_window_ops.hpp"

#include <string>

namespace tamsu::desktop::host {

using shell::WindowResult;

namespace {

using nlohmann::json;

json size_of(int width, int height) { return {{"width", width}, {"height", height}}; }
json point_of(int x, int y) { return {{"x", x}, {"y", y}}; }

// Looks for the key at the top level first, then inside args.value, and gives the fallback when
// neither holds a number. The cast drops the fraction towards zero: {value: {width: 800.7}} gives
// 800. Callers pick a fallback that tells them the key was missing, or one that is a usable
// default.
int number(const json& args, const char* key, int fallback) {
  if (args.contains(key) && args[key].is_number()) return static_cast<int>(args[key].get<double>());
  // The interface may pass {value: {width, height}} for a size.
  if (args.contains("value") && args["value"].is_object() && args["value"].contains(key) &&
      args["value"][key].is_number())
    return static_cast<int>(args["value"][key].get<double>());
  return fallback;
}

// A null monitor becomes JSON null, so callers can pass on whatever GDK returned. Size and
// position are in GDK's logical pixels, with the scale factor given beside them for conversion to
// device pixels.
json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const char* model = gdk_monitor_get_model(monitor);
  // A missing model becomes an empty string, since a null char pointer must not reach the JSON
  // string constructor.
  return {{"name", model != nullptr ? model : ""},
          {"size", size_of(area.width, area.height)},
          {"position", point_of(area.x, area.y)},
          {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

// The pointer's place and the primary button, for a drag the page starts.
bool pointer(GtkWindow* window, int& x, int& y) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* device = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  // Without a seat or a pointer device x and y stay as the caller set them, so they mean something
  // only after a true result.
  if (device == nullptr) return false;
  gdk_device_get_position(device, nullptr, &x, &y);
  return true;
}

// The match is exact and case-sensitive. South-east is both the answer for "SouthEast" and the
// fallback for an unknown name.
GdkWindowEdge edge_of(const std::string& direction) {
  if (direction == "North") return GDK_WINDOW_EDGE_NORTH;
  if (direction == "South") return GDK_WINDOW_EDGE_SOUTH;
  if (direction == "East") return GDK_WINDOW_EDGE_EAST;
  if (direction == "West") return GDK_WINDOW_EDGE_WEST;
  if (direction == "NorthEast") return GDK_WINDOW_EDGE_NORTH_EAST;
  if (direction == "NorthWest") return GDK_WINDOW_EDGE_NORTH_WEST;
  if (direction == "SouthWest") return GDK_WINDOW_EDGE_SOUTH_WEST;
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

}  // namespace

// An empty result means success and a string is the failure's text. Operations that ask something
// put the answer in out; those that change the window leave it null. The state bits are read once,
// before the chain, so they describe the window as it was when the call came in.
WindowResult gtk_window_operate(GtkWindow* window, WebKitWebView* view, std::string_view op, const json& args,
                                json& out, windows::WindowPort* sizing) {
  GtkWidget* widget = GTK_WIDGET(window);
  // The GDK window is null until the widget is realized. The state then has no bits set, and the
  // branches that need the GDK window fail or fall back on their own.
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  out = nullptr;
  if (op == "show") {
    gtk_widget_show(widget);
  } else if (op == "hide") {
    gtk_widget_hide(widget);
  } else if (op == "set_focus") {
    // Presenting also shows a hidden window and restores a minimized one, besides raising it and
    // asking for the focus.
    gtk_window_present(window);
  } else if (op == "minimize") {
    gtk_window_iconify(window);
  } else if (op == "unminimize") {
    gtk_window_deiconify(window);
  } else if (op == "internal_toggle_maximize") {
    if (state & GDK_WINDOW_STATE_MAXIMIZED)
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  } else if (op == "center") {
    GdkMonitor* monitor =
        gdk != nullptr ? gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk) : nullptr;
    if (monitor == nullptr) return std::string("The window has no monitor yet");
    GdkRectangle area{};
    // The work area leaves out panels and docks. With an area at (0, 30) of 1920 x 1050 and a
    // window of 800 x 600, the window goes to x = 0 + 1120 / 2 = 560 and y = 30 + 450 / 2 = 255. A
    // window larger than the area gets a negative offset and sticks out equally on both sides.
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  } else if (op == "set_size") {
    // The fallback of -1 makes a missing side fail the same check as a zero or negative one, so
    // GTK is not asked for a size that is not positive.
    const int width = number(args, "width", -1), height = number(args, "height", -1);
    if (width <= 0 || height <= 0) return std::string("set_size needs a width and a height");
    gtk_window_resize(window, width, height);
  } else if (op == "set_min_size") {
    // A missing side counts as zero and a negative one is raised to zero, unlike set_size, which
    // refuses both.
    const int width = std::max(0, number(args, "width", 0)), height = std::max(0, number(args, "height", 0));
    if (sizing != nullptr) {
      windows::set_page_min_content_size(*sizing, width, height);
    } else {
      GdkGeometry geometry{};
      geometry.min_width = width;
      geometry.min_height = height;
      // The flag limits what GTK reads to the two minimum fields; the zeros in the rest of the
      // structure are ignored.
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
  } else if (op == "set_resizable") {
    gtk_window_set_resizable(window, args.value("value", true));
  } else if (op == "set_theme") {
    // GTK's own preference follows the interface's theme; null follows the system.
    const std::string theme =
        args.contains("value") && args["value"].is_string() ? args["value"].get<std::string>() : std::string();
    GtkSettings* settings = gtk_widget_get_settings(widget);
    // Every change reloads GTK's whole theme (tens of milliseconds of the
    // main thread, as the page starts and asks for the theme it already has),
    // so the one asked for last stays without a change.
    static constexpr const char* kApplied = "tamsu-applied-theme";
    // The record hangs on the settings object, not on the window, so windows that share the
    // settings share it too.
    const auto* applied = static_cast<const std::string*>(g_object_get_data(G_OBJECT(settings), kApplied));
    // With no record yet, only a request to follow the system counts as already met. So a first
    // "dark" goes through, a second "dark" returns here, and a later null goes through again
    // because "dark" differs from the empty string.
    if (applied != nullptr ? *applied == theme : theme.empty()) return std::nullopt;
    // Storing the new string runs the deleter on the old one, so applied must not be read after
    // this call.
    g_object_set_data_full(G_OBJECT(settings), kApplied, new std::string(theme),
                           [](gpointer data) { delete static_cast<std::string*>(data); });
    // Resetting hands the property back to the system's value, which setting it to FALSE would not
    // do. Of the named themes, "dark" turns the preference on and any other name turns it off.
    if (theme.empty())
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    else
      g_object_set(settings, "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE, nullptr);
  } else if (op == "set_background_color") {
    const json color = args.contains("value") ? args["value"] : json(nullptr);
    // Starts fully transparent, which is what a missing or null value leaves in place.
    GdkRGBA rgba{0, 0, 0, 0};
    if (color.is_array() && color.size() >= 3) {
      // Channels come as 0 to 255 and GDK wants 0 to 1: [255, 51, 0] becomes 1.0, 0.2, 0.0. A
      // fourth element is alpha on the same scale, and without it the colour is opaque.
      rgba.red = color[0].get<double>() / 255.0;
      rgba.green = color[1].get<double>() / 255.0;
      rgba.blue = color[2].get<double>() / 255.0;
      rgba.alpha = color.size() > 3 ? color[3].get<double>() / 255.0 : 1.0;
    } else if (color.is_string()) {
      // Strings take the forms GDK parses, such as colour names, #rrggbb and rgba(); one it cannot
      // parse leaves the view's background as it was.
      if (!gdk_rgba_parse(&rgba, color.get<std::string>().c_str()))
        return std::string("set_background_color needs a colour");
    }
    if (view != nullptr) webkit_web_view_set_background_color(view, &rgba);
  } else if (op == "start_dragging" || op == "start_resize_dragging") {
    int x = 0, y = 0;
    if (!pointer(window, x, y)) return std::string("No pointer to drag with");
    // The window manager uses this time to match the drag to the press that began it; outside an
    // event GTK gives GDK_CURRENT_TIME. The 1 in the calls below is the primary button, whose
    // release ends the drag.
    const guint32 time = gtk_get_current_event_time();
    if (op == "start_dragging")
      gtk_window_begin_move_drag(window, 1, x, y, time);
    else
      gtk_window_begin_resize_drag(window, edge_of(args.value("value", std::string("SouthEast"))), 1, x, y, time);
  } else if (op == "request_user_attention") {
    // A missing or null value clears the hint and any other value sets it; the kind of attention
    // asked for makes no difference.
    gtk_window_set_urgency_hint(window, args.contains("value") && !args["value"].is_null() ? TRUE : FALSE);
  } else if (op == "set_badge_count") {
    return std::string("unavailable");
  } else if (op == "inner_size" || op == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // The frame extents include the window manager's decorations. Before the window is realized
    // there are none to read, so the outer size is then the inner one.
    if (op == "outer_size" && gdk != nullptr) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    }
    out = size_of(width, height);
  } else if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    out = point_of(x, y);
  } else if (op == "scale_factor") {
    out = gtk_widget_get_scale_factor(widget);
  } else if (op == "is_visible") {
    out = static_cast<bool>(gtk_widget_get_visible(widget));
  } else if (op == "is_focused") {
    out = static_cast<bool>(gtk_window_is_active(window));
  } else if (op == "is_minimized") {
    // This and the other answers taken from state are false for a window that is not realized yet.
    out = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  } else if (op == "is_maximized") {
    out = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  } else if (op == "is_fullscreen") {
    out = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  } else if (op == "is_resizable" || op == "is_maximizable") {
    // GTK keeps no separate maximizable flag, so the resizable one answers for both.
    out = static_cast<bool>(gtk_window_get_resizable(window));
  } else if (op == "is_decorated") {
    out = static_cast<bool>(gtk_window_get_decorated(window));
  } else if (op == "is_closable") {
    out = static_cast<bool>(gtk_window_get_deletable(window));
  } else if (op == "is_minimizable" || op == "is_enabled") {
    out = true;
  } else if (op == "is_always_on_top") {
    out = (state & GDK_WINDOW_STATE_ABOVE) != 0;
  } else if (op == "theme") {
    gboolean dark = FALSE;
    // Reads the same property set_theme writes, so after a reset it reports the system's
    // preference.
    g_object_get(gtk_widget_get_settings(widget), "gtk-application-prefer-dark-theme", &dark, nullptr);
    out = dark ? "dark" : "light";
  } else if (op == "title") {
    const char* title = gtk_window_get_title(window);
    out = title != nullptr ? title : "";
  } else if (op == "current_monitor" || op == "primary_monitor") {
    GdkDisplay* display = gtk_widget_get_display(widget);
    // A window that is not realized is on no monitor yet, so the primary one answers for it. GDK
    // may know no primary monitor, and the answer is then null.
    out = monitor_json(op == "primary_monitor" || gdk == nullptr ? gdk_display_get_primary_monitor(display)
                                                                 : gdk_display_get_monitor_at_window(display, gdk));
  } else if (op == "available_monitors") {
    GdkDisplay* display = gtk_widget_get_display(widget);
    out = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  } else if (op == "monitor_from_point") {
    // Missing coordinates count as 0. For a point outside every monitor GDK picks one close to it.
    out = monitor_json(
        gdk_display_get_monitor_at_point(gtk_widget_get_display(widget), number(args, "x", 0), number(args, "y", 0)));
  } else if (op == "cursor_position") {
    int x = 0, y = 0;
    if (!pointer(window, x, y)) return std::string("No pointer");
    out = point_of(x, y);
  } else {
    // An unknown name is reported back in the error, with out already null.
    return std::string(op) + " is not available on this desktop";
  }
  return std::nullopt;
}

}  // namespace tamsu::desktop::host

// The sign-in sizing's window port on a GtkWindow: work on GTK's main
// context, the animation on the window's frame clock.

#include <gtk/gtk.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "tamsu/desktop/windows/auth_window.hpp"

namespace tamsu::desktop::windows {

namespace {

bool on_wayland(GtkWidget* widget) {
  return std::strcmp(G_OBJECT_TYPE_NAME(gtk_widget_get_display(widget)), "GdkWaylandDisplay") == 0;
}

// One running animation: from `start` to `target` on the frame clock.
struct Animation {
  class GtkWindowPort* port;
  Rect start, target;
  gint64 begin_us = -1;
  gint64 duration_us;
  std::function<void()> done;
};

class GtkWindowPort final : public WindowPort {
 public:
  explicit GtkWindowPort(GtkWindow* window) : window_(window) {
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }
  ~GtkWindowPort() override {
    if (window_ != nullptr) {
      if (tick_ != 0) gtk_widget_remove_tick_callback(GTK_WIDGET(window_), tick_);
      g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
  }

  Rect frame() const override {
    if (window_ == nullptr) return {};
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
    if (native != nullptr && gtk_widget_get_realized(GTK_WIDGET(window_))) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(native, &r);
      return {double(r.x), double(r.y), double(r.width), double(r.height)};
    }
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    return {double(x), double(y), double(w), double(h)};
  }
  Rect frame_for_content(const Rect& c) const override {
    auto [dw, dh] = decorations();
    return {c.x, c.y, c.width + dw, c.height + dh};
  }
  Rect content_for_frame(const Rect& f) const override {
    auto [dw, dh] = decorations();
    return {f.x, f.y, std::max(f.width - dw, 0.0), std::max(f.height - dh, 0.0)};
  }
  std::optional<Rect> work_area() const override {
    if (window_ == nullptr) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = native != nullptr ? gdk_display_get_monitor_at_window(display, native)
                                            : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);
    return Rect{double(r.x), double(r.y), double(r.width), double(r.height)};
  }
  bool is_fullscreen() const override {
    GdkWindow* native = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    return native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  bool is_maximized() const override {
    GdkWindow* native = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    return native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  void unmaximize() override {
    if (window_ != nullptr) gtk_window_unmaximize(window_);
  }
  void set_min_content_size(double width, double height) override {
    if (window_ == nullptr) return;
    GdkGeometry geometry{};
    geometry.min_width = int(std::ceil(width));
    geometry.min_height = int(std::ceil(height));
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  void set_frame(const Rect& f) override {
    if (window_ == nullptr) return;
    // Wayland lets no client place its own window: only the size applies.
    if (!on_wayland(GTK_WIDGET(window_))) gtk_window_move(window_, int(std::lround(f.x)), int(std::lround(f.y)));
    const Rect content = content_for_frame(f);
    const int width = std::max(1, int(std::lround(content.width)));
    const int height = std::max(1, int(std::lround(content.height)));
    // A window that is not resizable keeps its default size whatever it is
    // resized to: the default follows, so a fixed window has the size set last.
    gtk_window_set_default_size(window_, width, height);
    gtk_window_resize(window_, width, height);
  }
  void animate_frame(const Rect& target, std::chrono::milliseconds duration, std::function<void()> done) override {
    if (window_ == nullptr) return;  // `done` dropped: the window went away
    stop_animation();
    if (!gtk_widget_get_mapped(GTK_WIDGET(window_))) {
      // An unmapped window gets no frame clock ticks.
      set_frame(target);
      done();
      return;
    }
    auto* animation = new Animation{
        this,           frame(), target, -1, std::chrono::duration_cast<std::chrono::microseconds>(duration).count(),
        std::move(done)};
    tick_ = gtk_widget_add_tick_callback(GTK_WIDGET(window_), on_tick, animation, free_animation);
  }
  void set_resizable(bool resizable) override {
    if (window_ != nullptr) gtk_window_set_resizable(window_, resizable);
  }

 private:
  std::pair<double, double> decorations() const {
    const Rect outer = frame();
    int w = 0, h = 0;
    if (window_ != nullptr) gtk_window_get_size(window_, &w, &h);
    return {std::max(outer.width - w, 0.0), std::max(outer.height - h, 0.0)};
  }
  void stop_animation() {
    if (tick_ != 0 && window_ != nullptr) gtk_widget_remove_tick_callback(GTK_WIDGET(window_), tick_);
    tick_ = 0;
  }

  static gboolean on_tick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
    auto* a = static_cast<Animation*>(data);
    const gint64 now = gdk_frame_clock_get_frame_time(clock);
    if (a->begin_us < 0) a->begin_us = now;
    const double t = a->duration_us > 0 ? std::min(1.0, double(now - a->begin_us) / double(a->duration_us)) : 1.0;
    if (t >= 1.0) {
      a->port->tick_ = 0;
      a->port->set_frame(a->target);
      auto done = std::exchange(a->done, nullptr);
      if (done) done();
      return G_SOURCE_REMOVE;
    }
    const double e = t * t * (3 - 2 * t);  // ease in and out
    auto mix = [e](double from, double to) { return from + (to - from) * e; };
    a->port->set_frame({mix(a->start.x, a->target.x), mix(a->start.y, a->target.y),
                        mix(a->start.width, a->target.width), mix(a->start.height, a->target.height)});
    return G_SOURCE_CONTINUE;
  }
  static void free_animation(gpointer data) { delete static_cast<Animation*>(data); }

  GtkWindow* window_;
  guint tick_ = 0;
};

}  // namespace

std::unique_ptr<WindowPort> gtk_window_port(void* gtk_window) {
  return std::make_unique<GtkWindowPort>(GTK_WINDOW(gtk_window));
}

}  // namespace tamsu::desktop::windows

// The sign-in sizing's window port on a GtkWindow: work on GTK's main
// context, the animation on the window's frame clock.

#include <gtk/gtk.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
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
  // The window manager's frame as it was before the first step: read while a step is under way, the display's
  // sizes of the frame and of the content do not yet agree.
  std::pair<double, double> decorations;
  // A fixed window is resizable while it changes: a window manager holds a fixed window to the size of its
  // last hints, and one step arriving before the hints of the one before it stops the window there.
  bool fixed;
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
    stop_waiting();
    stop_holding();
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
    planned_ = decorations();
    auto [dw, dh] = *planned_;
    return {c.x, c.y, c.width + dw, c.height + dh};
  }
  Rect content_for_frame(const Rect& f) const override {
    auto [dw, dh] = planned_.value_or(decorations());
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
  void unmaximize(std::function<void()> left) override {
    if (window_ == nullptr) return;  // `left` dropped: the window went away
    stop_waiting();
    left_ = std::move(left);
    // The window manager tells by the window's state; one that never answers is waited for no longer than this.
    state_handler_ = g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
    wait_bound_ = g_timeout_add(kUnmaximizeWaitMs, on_wait_bound, this);
    gtk_window_unmaximize(window_);
  }
  void set_min_content_size(double width, double height) override {
    if (window_ == nullptr) return;
    GdkGeometry geometry{};
    geometry.min_width = int(std::ceil(width));
    geometry.min_height = int(std::ceil(height));
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  void set_frame(const Rect& f) override { place(f, taken_decorations()); }
  void animate_frame(const Rect& target, std::chrono::milliseconds duration, std::function<void()> done) override {
    if (window_ == nullptr) return;  // `done` dropped: the window went away
    stop_animation();
    if (!gtk_widget_get_mapped(GTK_WIDGET(window_))) {
      // An unmapped window gets no frame clock ticks.
      set_frame(target);
      done();
      return;
    }
    const bool fixed = !gtk_window_get_resizable(window_);
    if (fixed) gtk_window_set_resizable(window_, TRUE);
    auto* animation = new Animation{this,
                                    frame(),
                                    target,
                                    taken_decorations(),
                                    fixed,
                                    -1,
                                    std::chrono::duration_cast<std::chrono::microseconds>(duration).count(),
                                    std::move(done)};
    tick_ = gtk_widget_add_tick_callback(GTK_WIDGET(window_), on_tick, animation, free_animation);
  }
  void set_resizable(bool resizable) override {
    if (window_ != nullptr) gtk_window_set_resizable(window_, resizable);
  }

 private:
  // Puts the frame at `f`, its content the frame less `decorations`.
  void place(const Rect& f, std::pair<double, double> decorations) {
    if (window_ == nullptr) return;
    placed_.emplace(f, decorations);
    // Wayland lets no client place its own window: only the size applies.
    if (!on_wayland(GTK_WIDGET(window_))) gtk_window_move(window_, int(std::lround(f.x)), int(std::lround(f.y)));
    const int width = std::max(1, int(std::lround(f.width - decorations.first)));
    const int height = std::max(1, int(std::lround(f.height - decorations.second)));
    // A window that is not resizable keeps its default size whatever it is
    // resized to: the default follows, so a fixed window has the size set last.
    gtk_window_set_default_size(window_, width, height);
    gtk_window_resize(window_, width, height);
  }

  std::pair<double, double> taken_decorations() {
    auto planned = std::exchange(planned_, std::nullopt);
    return planned ? *planned : decorations();
  }

  // What the window manager's frame adds around the content, both sizes as the display has them now: GTK's own
  // size of the window is the one it last asked for, ahead of the display while a resize is under way (each
  // step of an animation), and the difference would be taken off the content.
  std::pair<double, double> decorations() const {
    if (window_ == nullptr) return {0, 0};
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
    int w = 0, h = 0;
    if (native != nullptr && gtk_widget_get_realized(GTK_WIDGET(window_)))
      gdk_window_get_geometry(native, nullptr, nullptr, &w, &h);
    else
      gtk_window_get_size(window_, &w, &h);
    const Rect outer = frame();
    return {std::max(outer.width - w, 0.0), std::max(outer.height - h, 0.0)};
  }
  // Stops waiting for the window to leave the maximised state, handing back the callback unrun.
  std::function<void()> stop_waiting() {
    if (state_handler_ != 0 && window_ != nullptr) g_signal_handler_disconnect(window_, state_handler_);
    state_handler_ = 0;
    if (wait_bound_ != 0) g_source_remove(wait_bound_);
    wait_bound_ = 0;
    return std::exchange(left_, nullptr);
  }
  void finish_waiting() {
    auto left = stop_waiting();
    if (!left || window_ == nullptr) return;
    left();
    // The manager may put back the frame from before the maximising after it said the window has left: for a
    // moment, a size it gives the window other than the one just set is set again.
    stop_holding();
    if (!placed_) return;
    hold_handler_ = g_signal_connect(window_, "configure-event", G_CALLBACK(on_held_configure), this);
    hold_bound_ = g_timeout_add(kHoldMs, on_hold_bound, this);
  }
  void stop_holding() {
    if (hold_handler_ != 0 && window_ != nullptr) g_signal_handler_disconnect(window_, hold_handler_);
    hold_handler_ = 0;
    if (hold_bound_ != 0) g_source_remove(hold_bound_);
    hold_bound_ = 0;
  }
  static gboolean on_held_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* port = static_cast<GtkWindowPort*>(data);
    const auto [frame, decorations] = *port->placed_;
    const int width = int(std::lround(frame.width - decorations.first));
    const int height = int(std::lround(frame.height - decorations.second));
    // A frame planned while the manager still drew the window maximised, without borders, is as large as its
    // content; once the borders are back it reaches past the work area by their size: the same content again,
    // its frame with the borders it has now, inside the area.
    const auto now = port->decorations();
    if (now != decorations) {
      Rect moved{frame.x, frame.y, frame.width - decorations.first + now.first,
                 frame.height - decorations.second + now.second};
      if (const auto area = port->work_area()) moved = fit_inside(moved, *area);
      port->place(moved, now);
    } else if (event->width != width || event->height != height) {
      port->place(frame, decorations);
    }
    return FALSE;
  }
  static gboolean on_hold_bound(gpointer data) {
    auto* port = static_cast<GtkWindowPort*>(data);
    port->hold_bound_ = 0;
    port->stop_holding();
    return G_SOURCE_REMOVE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    if ((event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) == 0)
      static_cast<GtkWindowPort*>(data)->finish_waiting();
    return FALSE;
  }
  static gboolean on_wait_bound(gpointer data) {
    auto* port = static_cast<GtkWindowPort*>(data);
    port->wait_bound_ = 0;
    port->finish_waiting();
    return G_SOURCE_REMOVE;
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
      a->port->place(a->target, a->decorations);
      auto done = std::exchange(a->done, nullptr);
      if (done) done();
      return G_SOURCE_REMOVE;
    }
    const double e = t * t * (3 - 2 * t);  // ease in and out
    auto mix = [e](double from, double to) { return from + (to - from) * e; };
    a->port->place({mix(a->start.x, a->target.x), mix(a->start.y, a->target.y), mix(a->start.width, a->target.width),
                    mix(a->start.height, a->target.height)},
                   a->decorations);
    return G_SOURCE_CONTINUE;
  }
  // Ended or stopped: a fixed window is fixed again.
  static void free_animation(gpointer data) {
    auto* a = static_cast<Animation*>(data);
    if (a->fixed && a->port->window_ != nullptr) gtk_window_set_resizable(a->port->window_, FALSE);
    delete a;
  }

  static constexpr guint kUnmaximizeWaitMs = 1000;
  static constexpr guint kHoldMs = 500;

  GtkWindow* window_;
  guint tick_ = 0;
  std::function<void()> left_;
  gulong state_handler_ = 0;
  guint wait_bound_ = 0;
  // The frame last set, with its decorations, and the hold on it after the window left the maximised state.
  std::optional<std::pair<Rect, std::pair<double, double>>> placed_;
  gulong hold_handler_ = 0;
  guint hold_bound_ = 0;
  // The decorations a frame was last planned with, for the frame set or animated after it: a window manager
  // that has just changed them (a window leaving the maximised state) would otherwise give the content another
  // size than the one planned.
  mutable std::optional<std::pair<double, double>> planned_;
};

}  // namespace

std::unique_ptr<WindowPort> gtk_window_port(void* gtk_window) {
  return std::make_unique<GtkWindowPort>(GTK_WINDOW(gtk_window));
}

}  // namespace tamsu::desktop::windows

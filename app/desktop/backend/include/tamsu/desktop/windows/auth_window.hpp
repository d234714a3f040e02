#pragma once
// The main window as the sign-in window: compact and fixed while the
// interface shows the login or sign-up screen, large and resizable for the
// application itself. The geometry is worked out here over a window port;
// the GTK form of the port lives in src/auth_window_gtk.cpp.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "tamsu/desktop/windows/rect.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
struct WindowSpec;
}  // namespace tamsu::desktop::shell

namespace tamsu::desktop::windows {

enum class AuthWindowSurface { Login, Signup, Main };
// "login", "signup" or "main"; nothing for any other text.
std::optional<AuthWindowSurface> parse_surface(std::string_view text);

struct SurfaceSize {
  double content_width, content_height;
  double min_content_width, min_content_height;
  bool resizable;
};
const SurfaceSize& surface_size(AuthWindowSurface surface);

inline constexpr std::chrono::milliseconds kAnimationDuration{240};

// What the sizing asks of a native window. Main thread only.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // The outer frame (decorations included).
  virtual Rect frame() const = 0;
  virtual Rect frame_for_content(const Rect& content) const = 0;
  virtual Rect content_for_frame(const Rect& frame) const = 0;
  // The usable part of the window's monitor; nothing when it has none.
  virtual std::optional<Rect> work_area() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_maximized() const = 0;
  // Leaves the maximised state (a maximised window keeps its place and size whatever is asked of it), then calls
  // `left` once the window has left it: a window manager puts back the frame from before the maximising, and
  // takes its frame and decorations off, on its own time. Dropping `left` unrun means the window went away.
  virtual void unmaximize(std::function<void()> left) = 0;
  virtual void set_min_content_size(double width, double height) = 0;
  virtual void set_frame(const Rect& frame) = 0;
  // Moves the frame to `target` over `duration`, then calls `done` (once;
  // dropping it unrun means the animation never ended).
  virtual void animate_frame(const Rect& target, std::chrono::milliseconds duration, std::function<void()> done) = 0;
  virtual void set_resizable(bool resizable) = 0;

  // The surface the sizing gave the window last; a new window opens on the workspace's.
  AuthWindowSurface surface = AuthWindowSurface::Main;
};

// `frame` no larger than `area`, then moved inside it.
Rect fit_inside(Rect frame, const Rect& area);

// A window's content size and its minimum.
struct ContentSize {
  double width = 0, height = 0, min_width = 0, min_height = 0;
  bool operator==(const ContentSize&) const = default;
};
// The size a new window opens at: the asked-for size, shrunk to the work
// area where that is smaller, the minimum never above the result.
ContentSize fit_new_window(const ContentSize& wanted, const std::optional<Rect>& work_area);

// Once the window shows and its frame is known: the frame shrunk and moved
// to lie inside the work area of its monitor (nothing changes where it does
// already), the minimum content size kept at or below the content's.
void keep_inside_work_area(WindowPort& port, double min_width, double min_height);

struct ResizePlan {
  Rect target;  // the new frame
  double min_content_width = 0, min_content_height = 0;
  bool animate = false;  // asked for, and the frame changes
};
// Centred on the current frame, inside the work area, the minimum size never
// above the content size that results.
ResizePlan plan_resize(const WindowPort& port, AuthWindowSurface surface, bool animate);

// The minimum content size the page asks for (its rails' room), kept at or above its surface's own minimum
// and within the work area's content, each side: the page's smaller figures no longer let the workspace's window
// shrink below 1192 x 760 on a screen that holds that, nor a larger one grow it past its screen.
void set_page_min_content_size(WindowPort& port, double width, double height);

// Applies the plan; `done` runs once the frame and the minimum size are in place.
void resize(WindowPort& port, AuthWindowSurface surface, bool animate, std::function<void()> done);

void register_auth_window_commands(shell::CommandRegistry& registry);

// The main window of a start with no session stored opens in the login screen's shape, fixed, so that its first
// paint is the one that stays. The first page finds the shape in `window.__TAMSU_WINDOW_SHAPE__` and counts it as
// the one last applied; the window's port is then told it too (`WindowPort::surface`).
void open_in_signed_out_shape(shell::WindowSpec& spec);

// The GTK form over a GtkWindow* (passed untyped so no GTK header leaks).
std::unique_ptr<WindowPort> gtk_window_port(void* gtk_window);

}  // namespace tamsu::desktop::windows

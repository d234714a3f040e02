#pragma once
// The ports the desktop's commands and run events work through: the main
// thread, the application and its windows. The GTK forms live in the .cpp
// files of the host; tests use the fakes beside the shell tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::desktop::windows {
class WindowPort;
}  // namespace tamsu::desktop::windows

namespace tamsu::desktop::shell {

// The error text of a failed window request, or nothing when it worked.
using WindowResult = std::optional<std::string>;

// The thread that owns the windows (GTK's main context).
class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues `job` for the main thread; callable from any thread. A job the
  // main loop will never run (it has ended) is destroyed without running.
  virtual void post(std::function<void()> job) = 0;
};

struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Rgba&) const = default;
};

// What the interface reports of its columns: the sidebar (navigation rail
// included) and the rail, the window's background and the session list's tint.
struct Backdrop {
  double sidebar_width = 0;
  Rgb background;
  double navigation_width = 0;
  Rgba session_background;
  bool operator==(const Backdrop&) const = default;
};

enum class WindowTheme : std::uint8_t { System, Light, Dark };

// A window made at run time.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  WindowTheme theme = WindowTheme::System;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool centered = false;
  bool resizable = true;
  bool decorated = true;
  bool transparent = false;  // window and web view without a background of their own
  bool visible = true;
  // Runs in the top frame before the page's own scripts.
  std::optional<std::string> initialization_script;
  // Runs before the first page's own scripts alone: what it tells of the window at its making no longer holds for
  // a page reloaded or opened later.
  std::optional<std::string> first_page_script;
};

// One window with its web view. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string_view label() const = 0;
  virtual bool is_visible() const = 0;
  virtual WindowResult show() = 0;
  virtual WindowResult hide() = 0;
  virtual WindowResult unminimize() = 0;
  virtual WindowResult focus() = 0;
  // The address the web view shows now, into `out`.
  virtual WindowResult current_url(std::string& out) const = 0;
  // Paints `backdrop` under the transparent web view (the main window's).
  virtual WindowResult set_backdrop(const Backdrop& backdrop) = 0;
  // The native window's geometry, for the sign-in sizing; none without one.
  virtual windows::WindowPort* sizing_port() { return nullptr; }
};

// The running application. Window calls are main-thread only; the rest may
// be called from any thread.
class App {
 public:
  virtual ~App() = default;
  virtual MainThread& main_thread() = 0;

  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  virtual WindowResult create_window(const WindowSpec& spec) = 0;
  virtual WindowResult destroy_window(std::string_view label) = 0;

  // Sends an event to the listeners of every window; false when it could not be sent.
  virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Asks the application to end; the exit request is handled on the main
  // thread (the restart code skips the offline presence). Nothing: no code.
  virtual void request_exit(std::optional<int> code) = 0;
  // Lets tamsu-asset:// serve the files inside `folder` (canonical paths).
  virtual WindowResult allow_asset_directory(const std::filesystem::path& folder) = 0;
  // The program file as recorded from /proc/self/exe at start-up.
  virtual const std::filesystem::path& executable() const = 0;
};

// The exit code of a restart: the relaunch after an update exits with it.
inline constexpr int kRestartExitCode = 2147483647;

}  // namespace tamsu::desktop::shell

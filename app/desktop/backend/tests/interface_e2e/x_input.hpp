#pragma once
// The display's own pointer and keyboard, moved and pressed as a mouse and a
// keyboard do (XTest): the window under the pointer takes the keyboard's
// focus (the private displays run no window manager) and the page sees real
// events. Include it after every other header: X11's macros (None, Status,
// Bool…) stay out of them.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tamsu::desktop::interface_e2e {

// Moves the pointer of `display` through `points` (the screen's coordinates), 30 ms apart.
inline bool move_pointer(const std::string& display, const std::vector<std::pair<int, int>>& points) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  for (const auto& [px, py] : points) {
    XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
    XFlush(x);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  XCloseDisplay(x);
  return true;
}

// `steps` points from one place to another, the last one `to`.
inline std::vector<std::pair<int, int>> pointer_path(std::pair<int, int> from, std::pair<int, int> to, int steps) {
  std::vector<std::pair<int, int>> path;
  for (int step = 1; step <= steps; ++step)
    path.emplace_back(from.first + (to.first - from.first) * step / steps,
                      from.second + (to.second - from.second) * step / steps);
  return path;
}

// Presses and releases the key of each lower-case letter or space of `text` on `display`, `apart` between keys.
inline bool press_keys(const std::string& display, const std::string& text, std::chrono::milliseconds apart) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  bool pressed = true;
  for (const char c : text) {
    const std::string name = c == ' ' ? "space" : std::string(1, c);
    const KeyCode code = XKeysymToKeycode(x, XStringToKeysym(name.c_str()));
    if (code == 0) {
      pressed = false;
      continue;
    }
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    XFlush(x);
    std::this_thread::sleep_for(apart);
  }
  XCloseDisplay(x);
  return pressed;
}

}  // namespace tamsu::desktop::interface_e2e

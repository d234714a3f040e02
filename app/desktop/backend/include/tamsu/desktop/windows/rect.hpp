#pragma once
// A rectangle in the window system's units; y grows downwards, which the
// sign-in window's centring and clamping do not depend on. The main window's
// backdrop measures in it too.

namespace tamsu::desktop::windows {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

}  // namespace tamsu::desktop::windows

#pragma once
// A private X display for tests that open windows: Xvfb started once per
// test program on a display number it picks itself, killed when the program
// ends however it ends.

#include <string>

namespace tamsu::testing {

// Starts Xvfb on first use and points DISPLAY at it (GDK on its X11
// backend, no accessibility bus). Returns the display name (":N").
const std::string& private_display();

// A second display, whose server offers GL as a desktop without a GPU does
// (Mesa's software renderer), for a test of what a window costs there;
// started on first use, killed when the program ends. DISPLAY stays as it
// was: a test names this display to what it starts. Returns ":N".
const std::string& private_gl_display();

// A display of its own with a screen of `width` x `height`, for a test that
// needs a screen of another size or a window manager of its own on it; the
// server ends with this object (or with the program, however it ends).
class PrivateScreen {
 public:
  PrivateScreen(int width, int height);
  ~PrivateScreen();
  PrivateScreen(const PrivateScreen&) = delete;
  PrivateScreen& operator=(const PrivateScreen&) = delete;
  const std::string& name() const { return name_; }  // ":N"

 private:
  int server_ = -1;
  std::string name_;
};

// The X server's process, for a test that freezes the display (SIGSTOP) and
// thaws it again; -1 before private_display().
int private_display_server();

}  // namespace tamsu::testing

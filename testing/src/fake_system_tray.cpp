/*
 * Plays the system tray on an X11 display so that a test can see an icon ask to be docked.
 * Construction makes a tiny window, claims the screen's tray selection for it and announces this
 * to the root window. Waiting then runs the main context and drains this connection's events until
 * a dock request arrives or the time is up.
 */
#include "tamsu/testing/fake_system_tray.hpp"

#include <X11/Xlib.h>

#include <stdexcept>
#include <string>

#include "tamsu/testing/fake_desktop_services.hpp"

namespace tamsu::testing {

struct FakeSystemTray::Impl {
  Display* display = nullptr;
  Window window = 0;
  Atom opcode = None;
  // Kept once set, so a later wait finds its condition already met.
  std::optional<unsigned long> docked;
};

FakeSystemTray::FakeSystemTray() : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(nullptr);
  if (impl_->display == nullptr) throw std::runtime_error("the tray could not open the display");
  Display* display = impl_->display;
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  // The selection is named per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
  const Atom selection = XInternAtom(display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  impl_->opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  impl_->window = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, selection, impl_->window, CurrentTime);
  // Setting the owner reports no result, so ownership is read back.
  if (XGetSelectionOwner(display, selection) != impl_->window)
    throw std::runtime_error("another tray owns the selection");
  XEvent announce{};
  announce.xclient.type = ClientMessage;
  announce.xclient.window = root;
  announce.xclient.message_type = XInternAtom(display, "MANAGER", False);
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = static_cast<long>(selection);
  announce.xclient.data.l[2] = static_cast<long>(impl_->window);
  XSendEvent(display, root, False, StructureNotifyMask, &announce);
  XFlush(display);
}

FakeSystemTray::~FakeSystemTray() {
  XDestroyWindow(impl_->display, impl_->window);
  XCloseDisplay(impl_->display);
}

std::optional<unsigned long> FakeSystemTray::wait_for_dock_request(std::chrono::milliseconds timeout) {
  constexpr long kRequestDock = 0;
  pump_main_context_until(
      [this] {
        // XNextEvent blocks on an empty queue, hence the XPending test.
        while (XPending(impl_->display) > 0) {
          XEvent event;
          XNextEvent(impl_->display, &event);
          // Word 1 of the message holds the opcode, and word 2 the window to dock.
          if (event.type == ClientMessage && event.xclient.message_type == impl_->opcode &&
              event.xclient.data.l[1] == kRequestDock)
            impl_->docked = static_cast<unsigned long>(event.xclient.data.l[2]);
        }
        return impl_->docked.has_value();
      },
      timeout);
  return impl_->docked;
}

}  // namespace tamsu::testing

#pragma once
// A system tray on the private display (private_display.hpp), as a panel
// without status-notifier support keeps one: from an X connection of its own
// it owns the screen's tray selection, announces itself on the root window
// and records the windows that ask to dock in it.

#include <chrono>
#include <memory>
#include <optional>

namespace tamsu::testing {

class FakeSystemTray {
 public:
  FakeSystemTray();
  ~FakeSystemTray();  // the selection goes with the tray's window
  FakeSystemTray(const FakeSystemTray&) = delete;
  FakeSystemTray& operator=(const FakeSystemTray&) = delete;

  // Waits, running GLib's default main context, until a window asks to dock;
  // that window's X id.
  std::optional<unsigned long> wait_for_dock_request(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::testing

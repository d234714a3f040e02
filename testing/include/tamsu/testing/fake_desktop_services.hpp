#pragma once
// Stand-ins for the desktop's services on the private session bus
// (session_bus.hpp): a notification server, a StatusNotifierWatcher and a
// file manager. Each owns its well-known name on a connection of its own,
// served by a thread of its own, and records what clients asked of it.
//
// Clients in the test program (libnotify, the status item) take their
// signals on GLib's default main context: `pump_main_context_until` runs it
// on the test's thread while waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamsu::testing {

// Runs GLib's default main context until `done` holds or `timeout` passes; returns `done()`. The default is
// a failure's deadline, long enough for two loaded cores: a wait for what must come ends when it comes.
bool pump_main_context_until(const std::function<bool()>& done,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

struct PostedNotification {
  std::uint32_t id = 0;
  std::string app_name;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;          // key, label, key, label ...
  std::map<std::string, std::string> hints;  // string hints by name; others as GVariant text
};

class FakeNotificationServer {
 public:
  FakeNotificationServer();  // owns org.freedesktop.Notifications on the private bus
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  std::vector<PostedNotification> notifications() const;
  bool wait_for_notifications(std::size_t count, std::chrono::milliseconds timeout) const;
  // The user clicked the notification (ActionInvoked with `action`, then closed unless `close` is false).
  void invoke_action(std::uint32_t id, const std::string& action, bool close = true);
  // The user dismissed it (NotificationClosed with reason 2).
  void dismiss(std::uint32_t id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An item registered with the watcher, read over the bus.
struct StatusItemView {
  std::string id;
  std::string title;
  std::string label;  // the text shown beside the icon
  std::string icon_name;
  std::string icon_theme_path;
  std::vector<std::string> menu_labels;
};

class FakeStatusNotifierWatcher {
 public:
  FakeStatusNotifierWatcher();  // owns org.kde.StatusNotifierWatcher on the private bus
  ~FakeStatusNotifierWatcher();
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

  // Waits (pumping the default main context) until an item has registered.
  bool wait_for_item(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // When the item registered (the watcher answers on a thread of its own), if it did.
  std::optional<std::chrono::system_clock::time_point> registered_at() const;
  // The registered item's properties and menu as they are now.
  StatusItemView read_item();
  // Activates the menu entry with this label, as a click in the panel does.
  void click_menu_item(const std::string& label);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// org.freedesktop.FileManager1: records the URIs of ShowItems.
class FakeFileManager {
 public:
  FakeFileManager();
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  std::vector<std::vector<std::string>> shown() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::testing

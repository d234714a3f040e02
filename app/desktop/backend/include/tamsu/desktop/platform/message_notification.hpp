#pragma once
// Desktop notifications about chat messages, posted when the interface asks.
// Clicking one brings the main window forward and tells the interface which
// session and message it was about. Permission is "granted" while a
// notification server answers on the session bus, "denied" otherwise.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamsu::core::json {
class Value;
}

namespace tamsu::desktop::platform {

class NotificationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kNotificationOpenedEvent = "tamsu://message-notification-opened";

struct DesktopMessageNotificationRequest {
  std::string title;
  std::string body;
  bool sound = false;
  std::string session_id;
  std::string message_id;
};

// All five keys required (or the five values as an array); throws core::json::ReadError.
DesktopMessageNotificationRequest notification_request_from_json(const core::json::Value& value);
// {"sessionId","messageId"}
std::string notification_route_json(const DesktopMessageNotificationRequest& request);

// The notification service. Every call may block on the bus.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  virtual bool server_answers() = 0;
  // Posts it; `on_default_action` runs on GLib's main context when the user
  // clicks it. Throws NotificationError with the service's text.
  virtual void post(const DesktopMessageNotificationRequest& request, std::function<void()> on_default_action) = 0;
};

// libnotify's form.
std::unique_ptr<NotificationCenter> make_libnotify_center();
NotificationCenter& current_notification_center();

class ScopedNotificationCenter {
 public:
  explicit ScopedNotificationCenter(NotificationCenter& center);
  ~ScopedNotificationCenter();
  ScopedNotificationCenter(const ScopedNotificationCenter&) = delete;
  ScopedNotificationCenter& operator=(const ScopedNotificationCenter&) = delete;

 private:
  NotificationCenter* previous_;
};

// "granted" or "denied". Blocking.
std::string native_notification_permission_state();
// The same: a notification server needs no asking. Blocking.
std::string request_native_notification_permission();

// What a click does: the main window forward, then the event to the interface.
struct NotificationActivation {
  std::function<void()> show_main_window;
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
};

// Posts the notification (sound as the "message-new-instant" sound name).
// Blocking; throws NotificationError.
void show_message_notification(const NotificationActivation& activation,
                               const DesktopMessageNotificationRequest& request);

// The whole command: nothing is posted unless permission is granted.
void desktop_show_message_notification(const NotificationActivation& activation,
                                       const DesktopMessageNotificationRequest& request);

}  // namespace tamsu::desktop::platform

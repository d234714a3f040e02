#include "tamsu/desktop/platform/message_notification.hpp"

#include <atomic>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::desktop::platform {

namespace json = core::json;

namespace {

std::atomic<NotificationCenter*>& override_slot() {
  static std::atomic<NotificationCenter*> slot{nullptr};
  return slot;
}

}  // namespace

DesktopMessageNotificationRequest notification_request_from_json(const json::Value& value) {
  DesktopMessageNotificationRequest r;
  json::read_struct(
      value, "DesktopMessageNotificationRequest",
      {
          {"title", json::Required, [&](const json::Value& x) { r.title = json::read_string(x); }},
          {"body", json::Required, [&](const json::Value& x) { r.body = json::read_string(x); }},
          {"sound", json::Required, [&](const json::Value& x) { r.sound = json::read_bool(x); }},
          {"sessionId", json::Required, [&](const json::Value& x) { r.session_id = json::read_string(x); }},
          {"messageId", json::Required, [&](const json::Value& x) { r.message_id = json::read_string(x); }},
      },
      {.positional = true});
  return r;
}

std::string notification_route_json(const DesktopMessageNotificationRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("sessionId").string(request.session_id).key("messageId").string(request.message_id);
  w.end_object();
  return out;
}

NotificationCenter& current_notification_center() {
  if (NotificationCenter* center = override_slot().load()) return *center;
  static std::unique_ptr<NotificationCenter> real = make_libnotify_center();
  return *real;
}

ScopedNotificationCenter::ScopedNotificationCenter(NotificationCenter& center)
    : previous_(override_slot().exchange(&center)) {}

ScopedNotificationCenter::~ScopedNotificationCenter() { override_slot().store(previous_); }

// The desktop asks no one's leave to notify: a notification server on the
// session bus shows them, and without one there is nothing to allow.
std::string native_notification_permission_state() {
  return current_notification_center().server_answers() ? "granted" : "no-service";
}

std::string request_native_notification_permission() { return native_notification_permission_state(); }

void show_message_notification(const NotificationActivation& activation,
                               const DesktopMessageNotificationRequest& request) {
  std::string route = notification_route_json(request);
  current_notification_center().post(request, [activation, route] {
    if (activation.show_main_window) activation.show_main_window();
    if (activation.emit) activation.emit(kNotificationOpenedEvent, route);
  });
}

void desktop_show_message_notification(const NotificationActivation& activation,
                                       const DesktopMessageNotificationRequest& request) {
  // Without a server the request is dropped, as the interface expects of a denied permission.
  if (native_notification_permission_state() != "granted") return;
  show_message_notification(activation, request);
}

}  // namespace tamsu::desktop::platform

// Notifications through libnotify; its headers stay in this file. The click
// and the closing arrive as signals on GLib's default main context (the GTK
// loop), so no thread waits for any notification.
#include <libnotify/notify.h>

#include <mutex>

#include "tamsu/desktop/platform/message_notification.hpp"

namespace tamsu::desktop::platform {

namespace {

struct Click {
  std::function<void()> run;
};

void on_action(NotifyNotification*, char* action, gpointer data) {
  if (g_strcmp0(action, "default") == 0) static_cast<Click*>(data)->run();
}

void free_click(gpointer data) { delete static_cast<Click*>(data); }

// The notification keeps itself until the server says it is gone.
void on_closed(NotifyNotification* notification, gpointer) { g_object_unref(notification); }

class LibnotifyCenter final : public NotificationCenter {
 public:
  bool server_answers() override {
    if (!init()) return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    gboolean ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return ok != FALSE;
  }

  void post(const DesktopMessageNotificationRequest& request, std::function<void()> on_default_action) override {
    if (!init()) throw NotificationError("Notifications are unavailable");
    NotifyNotification* n = notify_notification_new(request.title.c_str(), request.body.c_str(), nullptr);
    if (request.sound) notify_notification_set_hint(n, "sound-name", g_variant_new_string("message-new-instant"));
    notify_notification_add_action(n, "default", "Open", on_action, new Click{std::move(on_default_action)},
                                   free_click);
    g_signal_connect(n, "closed", G_CALLBACK(on_closed), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      std::string why = error != nullptr ? error->message : "the notification was not shown";
      g_clear_error(&error);
      g_object_unref(n);
      throw NotificationError(why);
    }
  }

 private:
  static bool init() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = notify_init("Tamsu") != FALSE; });
    return ready;
  }
};

}  // namespace

std::unique_ptr<NotificationCenter> make_libnotify_center() { return std::make_unique<LibnotifyCenter>(); }

}  // namespace tamsu::desktop::platform

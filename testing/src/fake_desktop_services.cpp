/*
 * Stands in for three desktop services on a private D-Bus session bus: the notification server,
 * the tray's status item watcher and the file manager. Each fake owns a host that serves its
 * object from a separate thread; incoming calls are recorded there under the fake's mutex, and the
 * test reads copies. Signals and calls to a status item go out over the same host's connection.
 * The client under test may live in this program and need the default main context, so waiting for
 * an item, reading it and clicking its menu keep that context turning.
 */
#include "tamsu/testing/fake_desktop_services.hpp"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tamsu/testing/session_bus.hpp"

namespace tamsu::testing {

namespace {

using MethodHandler = std::function<void(const std::string& method, GVariant* parameters, GDBusMethodInvocation*)>;
using PropertyHandler = std::function<GVariant*(const std::string& property)>;

// One well-known name with one object, served on a thread of its own.
class ServiceHost {
 public:
  // Returns only once the service thread has finished its setup, so a test can start its client
  // right away. A setup error is thrown here, on the caller's thread.
  ServiceHost(std::string name, std::string path, std::string xml, MethodHandler on_call,
              PropertyHandler on_property = {})
      : name_(std::move(name)),
        path_(std::move(path)),
        xml_(std::move(xml)),
        on_call_(std::move(on_call)),
        on_property_(std::move(on_property)) {
    address_ = private_session_bus();
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
    if (!error_.empty()) {
      // The destructor does not run when a constructor throws, and destroying a thread that is
      // still joinable would end the program.
      thread_.join();
      throw std::runtime_error(error_);
    }
  }

  ~ServiceHost() {
    // The quit is queued on the context instead of being called directly. The constructor can
    // return before the thread has entered g_main_loop_run, and a quit made before that would be
    // lost; a queued one runs as soon as the loop turns.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses the loop and the context until it ends, so they are released only after the
    // join.
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GDBusConnection* connection() const { return connection_; }
  const std::string& interface_name() const { return interface_; }

  // Broadcasts to whoever listens on the bus, as no destination is given. The flush makes sure the
  // signal has been written out before the test goes on.
  void emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface_.c_str(), signal, parameters, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  void fail(std::string why) {
    std::lock_guard lock(mutex_);
    error_ = std::move(why);
    // Set on failure too, or the constructor would wait forever; a filled `error_` is what tells
    // it that setup failed.
    ready_ = true;
    ready_cv_.notify_all();
  }

  void run() {
    // GDBus delivers an object's calls in the context that is the thread's default when the object
    // is registered, so this has to come first for the handlers to run on this thread.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // A connection of its own, not the one GLib shares across the process, so it can be closed at
    // the end without touching the client's.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Each setup step runs only if the one before it worked, so `error` holds the first failure
    // and is still null when all went well.
    GDBusNodeInfo* node = connection_ != nullptr ? g_dbus_node_info_new_for_xml(xml_.c_str(), &error) : nullptr;
    guint registration = 0;
    if (node != nullptr) {
      // Taken from the XML, so emitted signals carry the same interface name as the registered
      // object. Only the first interface is served.
      interface_ = node->interfaces[0]->name;
      static const GDBusInterfaceVTable kVTable = {&ServiceHost::method_call, &ServiceHost::get_property, nullptr, {}};
      registration = g_dbus_connection_register_object(connection_, path_.c_str(), node->interfaces[0], &kVTable, this,
                                                       nullptr, &error);
    }
    if (registration != 0) {
      // The name is requested after the object is registered, so a client that sees the name
      // appear can already call the object.
      GVariant* reply =
          g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name_.c_str(), 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply != nullptr) g_variant_unref(reply);
    }
    if (error != nullptr) {
      // The message belongs to the error, so it is copied before the error is freed.
      std::string why = error->message;
      g_error_free(error);
      if (node != nullptr) g_dbus_node_info_unref(node);
      if (connection_ != nullptr) g_object_unref(connection_);
      g_main_context_pop_thread_default(context_);
      fail("fake " + name_ + ": " + why);
      return;
    }
    {
      // Calls that arrive between here and the loop's start stay queued in the context and are
      // handled once it runs.
      std::lock_guard lock(mutex_);
      ready_ = true;
      ready_cv_.notify_all();
    }
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(connection_, registration);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  // GDBus takes plain C functions, so the host comes in as user data. `on_call_` must answer the
  // invocation, or the client waits until its own timeout.
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<ServiceHost*>(self)->on_call_(method, parameters, invocation);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError** error, gpointer self) {
    auto* host = static_cast<ServiceHost*>(self);
    GVariant* value = host->on_property_ ? host->on_property_(property) : nullptr;
    // GDBus requires an error whenever a getter returns null; the client sees it as a failed
    // property read.
    if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
  }

  std::string name_, path_, xml_, address_, interface_;
  MethodHandler on_call_;
  PropertyHandler on_property_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  // Guards `ready_` and `error_`. `connection_` and `interface_` need no lock: the thread writes
  // them before it sets `ready_`, and they are read only after the constructor has seen that.
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::string error_;
};

std::string variant_text(GVariant* value) {
  // Strings are returned bare because printing would put quotes around them; other types use
  // GLib's text form, so a boolean becomes "true".
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return g_variant_get_string(value, nullptr);
  gchar* printed = g_variant_print(value, FALSE);
  std::string out = printed;
  g_free(printed);
  return out;
}

// Runs `call` on a thread of its own while the test's thread keeps the
// default main context turning, so a client in this program can answer.
template <class T>
T call_while_pumping(const std::function<T()>& call) {
  std::atomic<bool> done{false};
  // T needs a default value, which is why a call with nothing to return uses bool.
  T result{};
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      result = call();
    } catch (...) {
      // An exception leaving the thread would end the program, so it is carried over and thrown
      // again on the caller's thread.
      failure = std::current_exception();
    }
    done = true;
  });
  // The result is not needed, since the join waits for the worker either way; a D-Bus call without
  // an answer gives up after its own 3 s.
  pump_main_context_until([&] { return done.load(); }, std::chrono::milliseconds(5000));
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Blocks the calling thread, so for a client in this program it must run off the main thread, as
// call_while_pumping does. The caller owns the reply and must unref it.
GVariant* call_or_throw(GDBusConnection* connection, const std::string& bus_name, const std::string& path,
                        const char* interface, const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, bus_name.c_str(), path.c_str(), interface, method,
                                                parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  if (reply == nullptr) {
    std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string(method) + " failed: " + why);
  }
  return reply;
}

}  // namespace

bool pump_main_context_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Checked after `done`, so a condition that already holds gives true even with a timeout of
    // zero.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Does not block in the context: `done` may depend on another thread that never wakes it, so
    // an idle turn sleeps 2 ms and checks again.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Notifications ---------------------------------------------------------------

struct FakeNotificationServer::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<PostedNotification> posted;
  std::uint32_t next_id = 1;
  // Declared last so that it is destroyed first: its thread is joined before the mutex and the
  // list its handler uses are gone.
  std::unique_ptr<ServiceHost> host;
};

FakeNotificationServer::FakeNotificationServer() : impl_(std::make_unique<Impl>()) {
  constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";
  Impl* impl = impl_.get();
  auto on_call = [impl](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tamsu", "1.0", "1.2"));
    } else if (method == "CloseNotification") {
      // A null value sends an empty reply. The request itself is not recorded, and the
      // notification stays in `posted`.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      // GDBus turns away methods and argument types the XML does not declare, so what arrives here
      // is a Notify with the expected signature.
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      // The "&s" strings point into `parameters` and are copied below; the two iterators are owned
      // here and must be freed.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      PostedNotification n;
      n.app_name = app;
      n.summary = summary;
      n.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        n.hints[key] = variant_text(value);
        // The key is borrowed but each value comes with a reference of its own, to be dropped on
        // every turn.
        g_variant_unref(value);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      {
        std::lock_guard lock(impl->mutex);
        // A replacement keeps its id but is added as another entry. Two new notifications get 1
        // and 2; a third call replacing 1 gets id 1 again, `posted` then holds three, and the next
        // new one gets 3.
        n.id = replaces != 0 ? replaces : impl->next_id++;
        impl->posted.push_back(n);
      }
      impl->changed.notify_all();
      // Answered after recording, so once the client has its id, notifications() already includes
      // the entry.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    }
  };
  impl_->host =
      std::make_unique<ServiceHost>("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kXml, on_call);
}

FakeNotificationServer::~FakeNotificationServer() = default;

std::vector<PostedNotification> FakeNotificationServer::notifications() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->posted;
}

// Waits without turning the default main context, so it suits a client that can send without it.
// The count covers replacements too.
bool FakeNotificationServer::wait_for_notifications(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->posted.size() >= count; });
}

// The id is not checked against what was posted. With `close`, the closed signal follows the
// action, so a client still knows the notification when the action arrives.
void FakeNotificationServer::invoke_action(std::uint32_t id, const std::string& action, bool close) {
  impl_->host->emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
  if (close) impl_->host->emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
}

void FakeNotificationServer::dismiss(std::uint32_t id) {
  impl_->host->emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
}

// Status items ----------------------------------------------------------------

struct FakeStatusNotifierWatcher::Impl {
  std::mutex mutex;
  // The latest registration replaces the one before, while `registered_at` keeps the time of the
  // first.
  std::optional<std::pair<std::string, std::string>> item;  // bus name, object path
  std::optional<std::chrono::system_clock::time_point> registered_at;
  std::unique_ptr<ServiceHost> host;

  // Returns a copy, so callers can use it without holding the lock. Throws when nothing has
  // registered yet, so tests call wait_for_item first.
  std::pair<std::string, std::string> registered() {
    std::lock_guard lock(mutex);
    if (!item) throw std::runtime_error("no status item registered");
    return *item;
  }
};

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher() : impl_(std::make_unique<Impl>()) {
  constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";
  Impl* impl = impl_.get();
  auto on_call = [impl](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::string sender = g_dbus_method_invocation_get_sender(invocation);
      std::string arg = service;
      std::lock_guard lock(impl->mutex);
      if (!impl->registered_at) impl->registered_at = std::chrono::system_clock::now();
      // A client may register with an object path or with a bus name. "/some/item" sent by ":1.7"
      // is stored as ":1.7" with that path; "org.example.Item" is stored as that name with the
      // default path "/StatusNotifierItem".
      if (arg.starts_with("/")) {
        impl->item.emplace(sender, arg);
      } else {
        impl->item.emplace(arg, "/StatusNotifierItem");
      }
    }
    // Reached for both methods; a host that registers gets an empty answer and nothing is stored.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  };
  auto on_property = [impl](const std::string& property) -> GVariant* {
    // True without any host having registered, so a client that asks finds a tray ready for its
    // item.
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    if (property == "RegisteredStatusNotifierItems") {
      std::lock_guard lock(impl->mutex);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      // At most one entry, and only the bus name, without the object path.
      if (impl->item) g_variant_builder_add(&b, "s", impl->item->first.c_str());
      return g_variant_builder_end(&b);
    }
    return nullptr;
  };
  impl_->host = std::make_unique<ServiceHost>("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kXml, on_call,
                                              on_property);
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() = default;

std::optional<std::chrono::system_clock::time_point> FakeStatusNotifierWatcher::registered_at() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registered_at;
}

bool FakeStatusNotifierWatcher::wait_for_item(std::chrono::milliseconds timeout) {
  // Pumps the default main context because a client in this program may need it to send its
  // registration.
  return pump_main_context_until(
      [this] {
        std::lock_guard lock(impl_->mutex);
        return impl_->item.has_value();
      },
      timeout);
}

namespace {

struct MenuEntry {
  std::int32_t id;
  std::string label;
};

// Lists the entries directly below the menu's root, in menu order. What sits inside a submenu is
// not returned.
std::vector<MenuEntry> menu_entries(GDBusConnection* connection, const std::string& bus_name,
                                    const std::string& menu_path) {
  // An empty list of names asks the menu for all properties, so the label is among them.
  const gchar* no_properties[] = {nullptr};
  GVariant* reply = call_or_throw(connection, bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii^as)", 0, -1, no_properties));
  std::vector<MenuEntry> out;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is wrapped in a variant, so it is unboxed before reading its id (0) and
    // properties (1). Both the box and its content carry a reference to drop.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // Entries without a label, such as separators, are left out. The label points into `props`, so
    // it is copied before that is released.
    if (g_variant_lookup(props, "label", "&s", &label)) out.push_back({id, label});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

std::string string_property(GDBusConnection* connection, const std::string& bus_name, const std::string& path,
                            const char* name) {
  GVariant* reply = call_or_throw(connection, bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out =
      g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
          ? g_variant_get_string(value, nullptr)
          : variant_text(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// Menu labels with GTK's mnemonic underscores removed.
std::string plain_label(std::string label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // A single underscore before another character is dropped and a doubled one becomes one: "Save
    // _As" gives "Save As", "a__b" gives "a_b".
    if (label[i] == '_' && i + 1 < label.size() && label[i + 1] != '_') continue;
    if (label[i] == '_') ++i;
    out.push_back(label[i]);
  }
  return out;
}

}  // namespace

StatusItemView FakeStatusNotifierWatcher::read_item() {
  auto [bus_name, path] = impl_->registered();
  GDBusConnection* connection = impl_->host->connection();
  // Spelled as std::function because call_while_pumping deduces its result type from it, which a
  // bare lambda does not allow. Capturing by reference works since this function waits until the
  // worker has ended.
  std::function<StatusItemView()> read = [&, bus_name = bus_name, path = path] {
    StatusItemView view;
    view.id = string_property(connection, bus_name, path, "Id");
    view.title = string_property(connection, bus_name, path, "Title");
    view.label = string_property(connection, bus_name, path, "XAyatanaLabel");
    view.icon_name = string_property(connection, bus_name, path, "IconName");
    view.icon_theme_path = string_property(connection, bus_name, path, "IconThemePath");
    std::string menu = string_property(connection, bus_name, path, "Menu");
    // The menu is served under the item's bus name, at the path its "Menu" property gives.
    for (auto& entry : menu_entries(connection, bus_name, menu)) view.menu_labels.push_back(plain_label(entry.label));
    return view;
  };
  return call_while_pumping(read);
}

// Fetches the menu again for each click, so the id sent belongs to the current layout. The label
// must equal the entry's text without mnemonic underscores; the first match is clicked, and none
// at all throws.
void FakeStatusNotifierWatcher::click_menu_item(const std::string& label) {
  auto [bus_name, path] = impl_->registered();
  GDBusConnection* connection = impl_->host->connection();
  std::function<bool()> click = [&, bus_name = bus_name, path = path] {
    std::string menu = string_property(connection, bus_name, path, "Menu");
    for (auto& entry : menu_entries(connection, bus_name, menu)) {
      if (plain_label(entry.label) != label) continue;
      GVariant* reply = call_or_throw(connection, bus_name, menu, "com.canonical.dbusmenu", "Event",
                                      g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
      g_variant_unref(reply);
      return true;
    }
    throw std::runtime_error("no menu entry " + label);
  };
  call_while_pumping(click);
}

// File manager ----------------------------------------------------------------

struct FakeFileManager::Impl {
  mutable std::mutex mutex;
  // One inner list per ShowItems call, so a test can tell one call with two files from two calls
  // with one each.
  std::vector<std::vector<std::string>> shown;
  std::unique_ptr<ServiceHost> host;
};

FakeFileManager::FakeFileManager() : impl_(std::make_unique<Impl>()) {
  constexpr const char* kXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";
  Impl* impl = impl_.get();
  auto on_call = [impl](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    // ShowFolders is answered like ShowItems but leaves nothing in `shown`.
    if (method == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      std::vector<std::string> list;
      const gchar* uri = nullptr;
      while (g_variant_iter_next(uris, "&s", &uri)) list.emplace_back(uri);
      g_variant_iter_free(uris);
      std::lock_guard lock(impl->mutex);
      // Stored before the reply goes out, so a client whose call has returned can rely on shown()
      // having the list.
      impl->shown.push_back(std::move(list));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  };
  impl_->host =
      std::make_unique<ServiceHost>("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kXml, on_call);
}

FakeFileManager::~FakeFileManager() = default;

std::vector<std::vector<std::string>> FakeFileManager::shown() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->shown;
}

}  // namespace tamsu::testing

/*
 * Gives tests a D-Bus session bus of their own and, on request, a gnome-keyring secret service on
 * it. The daemon starts the first time bus() is called, its address goes into this process's
 * environment, and later calls reuse it. The other functions reach the bus through
 * private_session_bus or bus(), so each of them starts it if needed. Queries open a fresh
 * connection and close it again instead of using GLib's shared one. A keyring has to be started
 * before lock_test_keyring can succeed.
 */
#include "tamsu/testing/session_bus.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tamsu/core/env.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::testing {

namespace {

constexpr const char* kKeyringPassword = "tamsu-test-keyring";

// Members are destroyed in reverse order, so the daemon goes before the folder that holds its
// socket and configuration.
struct Bus {
  TempDir dir{"dbus"};
  core::process::Child daemon;
  std::string address;
};

// The first line the daemon prints, within a few seconds.
std::string read_address(core::UniqueFd& out) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find('\n') == std::string::npos) {
    // The time left is worked out anew each round, so an address that arrives in pieces cannot
    // stretch the ten seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("dbus-daemon printed no address");
    pollfd p{out.get(), POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("dbus-daemon ended before printing its address");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

Bus& bus() {
  // The lambda runs once, even with several threads calling. If it throws, nothing is stored and
  // the next call tries again.
  static std::unique_ptr<Bus> b = [] {
    auto made = std::make_unique<Bus>();
    // The listen entry names a folder, in which the daemon picks a socket name itself; that is why
    // the address has to be read back from its output.
    std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + made->dir.path().string() +
                         R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    auto config_path = made->dir.write("bus.conf", config);
    core::process::Command command;
    command.program = "dbus-daemon";
    // With --nofork the spawned process is the daemon itself, so the Child handle refers to the
    // right process. The address goes to descriptor 1, the pipe read below.
    command.args = {"--config-file=" + config_path.string(), "--nofork", "--print-address=1"};
    command.stdout_mode = core::process::Stdio::Pipe;
    command.stderr_mode = core::process::Stdio::Null;
    command.end_with_parent = true;
    made->daemon = core::process::Child::spawn(command);
    made->address = read_address(made->daemon.stdout_pipe());
    // Only lookups of the session bus made after this point see the private one, so a test must
    // call private_session_bus before it uses the bus.
    core::env::set("DBUS_SESSION_BUS_ADDRESS", made->address);
    return made;
  }();
  return *b;
}

struct Keyring {
  TempDir dir{"keyring"};
  core::process::Child daemon;
};

}  // namespace

const std::string& private_session_bus() { return bus().address; }

// A well-formed address inside the bus folder with no socket behind it, for tests of a bus that
// cannot be reached. It starts the bus if needed, to have the folder.
std::string missing_session_bus_address() { return "unix:path=" + (bus().dir.path() / "no-such-bus").string(); }

namespace {

// A connection of its own to the private bus; null when it cannot be had.
GDBusConnection* private_bus_connection() {
  GError* error = nullptr;
  // The message bus flag makes GLib send the Hello call that a bus demands before any other.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      private_session_bus().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  return connection;
}

// Gives up the caller's reference too, so the connection must not be used afterwards.
void close_connection(GDBusConnection* connection) {
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace

// False also covers a bus that could not be reached or did not answer within two seconds, so it
// does not prove that the name is free.
bool bus_name_has_owner(const std::string& name) {
  GError* error = nullptr;
  GDBusConnection* connection = private_bus_connection();
  if (connection == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply != nullptr) {
    // GLib writes a gboolean, which is the size of an int; a C++ bool would be too small for it.
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    owned = value != FALSE;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  close_connection(connection);
  return owned;
}

void lock_test_keyring() {
  GDBusConnection* connection = private_bus_connection();
  if (connection == nullptr) throw std::runtime_error("no private bus to lock the keyring on");
  // Hands back a reply that the caller must unref, and throws when there is none. The message is
  // copied out before the error that holds it is freed.
  const auto call = [connection](const char* method, GVariant* args, const char* type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", method, args, G_VARIANT_TYPE(type),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      std::string why = error != nullptr ? error->message : "no reply";
      g_clear_error(&error);
      throw std::runtime_error("the keyring did not answer " + std::string(method) + ": " + why);
    }
    return reply;
  };
  try {
    // The default keyring's object path is not known beforehand, so the service is asked what its
    // "default" alias points to.
    GVariant* alias = call("ReadAlias", g_variant_new("(s)", "default"), "(o)");
    const gchar* path = nullptr;
    // With "&o" the path is borrowed from the reply, so alias must stay alive until the Lock
    // arguments have been built from it.
    g_variant_get(alias, "(&o)", &path);
    const gchar* paths[] = {path};
    GVariant* locked = call("Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
    g_variant_unref(locked);
    g_variant_unref(alias);
  } catch (...) {
    close_connection(connection);
    throw;
  }
  close_connection(connection);
}

namespace {

// gnome-keyring's secret service on the private bus, its data in a folder of
// its own; `password` on standard input unlocks (or creates) the login
// keyring, none leaves the daemon without one.
std::unique_ptr<Keyring> start_keyring(const std::optional<std::string>& password) {
  // Starts the bus first if it is not running, since the daemon needs its address.
  const std::string& address = private_session_bus();
  auto made = std::make_unique<Keyring>();
  auto data = made->dir.mkdir("data");
  auto runtime = made->dir.mkdir("run");
  // The runtime folder is expected to be open to its owner alone.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  core::process::Command command;
  command.program = "gnome-keyring-daemon";
  command.args = {"--foreground", "--components=secrets"};
  // Goes in right after --foreground, giving --foreground --unlock --components=secrets.
  if (password) command.args.insert(command.args.begin() + 1, "--unlock");
  command.env_changes = {{"DBUS_SESSION_BUS_ADDRESS", address},
                         {"HOME", made->dir.path().string()},
                         {"XDG_DATA_HOME", data.string()},
                         {"XDG_RUNTIME_DIR", runtime.string()},
                         {"DISPLAY", std::nullopt}};
  command.stdin_mode = password ? core::process::Stdio::Pipe : core::process::Stdio::Null;
  command.stdout_mode = core::process::Stdio::Null;
  command.stderr_mode = core::process::Stdio::Null;
  command.end_with_parent = true;
  made->daemon = core::process::Child::spawn(command);
  if (password) {
    core::fs::write_all(made->daemon.stdin_pipe().get(), *password);
    // The daemon reads the password up to the end of its input, so the pipe has to be closed
    // before it can go on.
    made->daemon.stdin_pipe().reset();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The daemon is ready once it owns its name on the bus, so that is polled every 20 ms instead of
  // waiting a fixed time.
  while (!bus_name_has_owner("org.freedesktop.secrets")) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("gnome-keyring did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return made;
}

}  // namespace

void start_test_keyring() {
  // Started on the first call only. The bus was finished earlier, inside start_keyring, so at exit
  // this keyring is destroyed before the bus.
  static std::unique_ptr<Keyring> keyring = start_keyring(std::string(kKeyringPassword));
  (void)keyring;
}

// Use either this or start_test_keyring in one process. Both daemons want the same bus name, and
// the second call would find it already owned and stop waiting at once.
void start_test_keyring_without_login() {
  static std::unique_ptr<Keyring> keyring = start_keyring(std::nullopt);
  (void)keyring;
}

}  // namespace tamsu::testing

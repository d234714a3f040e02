#pragma once
// A private D-Bus session bus for a test program, and the services tests
// start on it. Each is started once per program, on first use, and ends with
// the program; nothing from the user's own session is reached.

#include <string>

namespace tamsu::testing {

// Starts a dbus-daemon of our own (no activatable services, so a name that
// nobody owns stays unowned) and points DBUS_SESSION_BUS_ADDRESS at it.
// Returns the address.
const std::string& private_session_bus();

// The address of a bus that does not exist: a client there finds no service.
std::string missing_session_bus_address();

// Starts gnome-keyring's secret service on the private bus, its login
// keyring unlocked with a fixed test password and kept in a folder of its own,
// and waits until it owns org.freedesktop.secrets.
void start_test_keyring();

// The same service with no login keyring at all (none was ever unlocked), as
// on a desktop that never made one; for a program of its own, since only one
// service owns the name on the bus.
void start_test_keyring_without_login();

// Locks the test keyring's default collection, as a screen lock or a session
// start without the password leaves it; no prompt can be shown on the private
// bus, so each unlock it asks for is dismissed.
void lock_test_keyring();

// Whether `name` has an owner on the private bus.
bool bus_name_has_owner(const std::string& name);

}  // namespace tamsu::testing

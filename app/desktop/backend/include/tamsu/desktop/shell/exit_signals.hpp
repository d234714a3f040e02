#pragma once
// SIGINT and SIGTERM end the program in every state. The first one asks the
// event loop to quit, as "Quit Tamsu" does; when the program has not ended
// `grace` later (its event loop or its way out is stuck, say on a display
// that stopped answering), it ends at once, as it does on a second signal.

#include <chrono>

namespace tamsu::desktop::shell {

inline constexpr std::chrono::milliseconds kExitSignalGrace{3000};

// Installs the handlers and starts the thread that watches the grace; once
// per process, before the event loop. A signal that comes before the loop
// watches exit_signal_fd() is seen when it starts.
void install_exit_signals(std::chrono::milliseconds grace = kExitSignalGrace);

// Readable once a signal came (a byte per signal); -1 before the install.
int exit_signal_fd();

}  // namespace tamsu::desktop::shell

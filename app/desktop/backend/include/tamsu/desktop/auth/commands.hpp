#pragma once
// The bodies of the sign-in and local model server commands.

namespace tamsu::desktop::shell {
class CommandRegistry;
class SharedState;
}  // namespace tamsu::desktop::shell

namespace tamsu::desktop::auth {

void register_commands(shell::CommandRegistry& registry);

// DesktopAuthManager, with an empty attempt table.
void register_state(shell::SharedState& state);

}  // namespace tamsu::desktop::auth

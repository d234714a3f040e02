#pragma once
// The chat engine's shared state and the desktop commands of its message
// path: starting a message (plain and shared) and following, renewing and
// cancelling turns.

namespace tamsu::desktop::shell {
class CommandRegistry;
class SharedState;
}  // namespace tamsu::desktop::shell

namespace tamsu::desktop::chat {

// One DesktopChatManager with empty tables.
void register_state(shell::SharedState& state);
void register_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::chat

#pragma once
// The cloud account's and the native services' part of the desktop: their
// command bodies, the sign-in listener's shared state and the start-up steps
// (proxy variables, cloud origin and session, account storage, status item,
// offline presence at exit).

namespace tamsu::desktop::shell {
class CommandRegistry;
class SharedState;
struct StartupHooks;
}  // namespace tamsu::desktop::shell

namespace tamsu::desktop::cloud_account {

// The bodies of the opener, cloud account, status item, notification and
// trace commands of the table.
void register_commands(shell::CommandRegistry& registry);

// CloudOAuthLoopbackState.
void register_state(shell::SharedState& state);

// Fills the start-up hooks these areas own.
void add_startup_hooks(shell::StartupHooks& hooks);

}  // namespace tamsu::desktop::cloud_account

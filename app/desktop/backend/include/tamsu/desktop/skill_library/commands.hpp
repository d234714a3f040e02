#pragma once
// The community skill and installed-skill library commands of the table.

#include <functional>

#include <asio/any_io_executor.hpp>

#include "tamsu/desktop/skill_library/install.hpp"

namespace tamsu::desktop::shell {
class CommandCall;
class CommandRegistry;
}  // namespace tamsu::desktop::shell

namespace tamsu::desktop::skill_library {

// The reload of one call's open sessions (the chat manager's); `runtime` is
// the executor the command runs on, which the reload may use while the
// blocking body waits for it.
using ReloadFor = std::function<ReloadSessions(const shell::CommandCall& call, const asio::any_io_executor& runtime)>;

// Every session loaded in the call's chat manager reloads its skills, on
// `runtime`; the blocking caller waits and gets the partial-failure sentence
// as a CommunitySkillError.
ReloadSessions chat_session_reload(const shell::CommandCall& call, const asio::any_io_executor& runtime);

// The commands that only read: providers, search, detail, list, library detail and read.
void register_reading_commands(shell::CommandRegistry& registry);
// The commands that change the library and reload through `reload`: install,
// write, remove and switch.
void register_changing_commands(shell::CommandRegistry& registry, ReloadFor reload);

}  // namespace tamsu::desktop::skill_library

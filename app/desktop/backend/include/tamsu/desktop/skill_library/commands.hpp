#pragma once
// The community skill and installed-skill library commands of the table.

#include <functional>

#include "tamsu/desktop/skill_library/install.hpp"

namespace tamsu::desktop::shell {
class CommandCall;
class CommandRegistry;
}  // namespace tamsu::desktop::shell

namespace tamsu::desktop::skill_library {

// The reload of one call's open sessions (the chat manager's).
using ReloadFor = std::function<ReloadSessions(const shell::CommandCall& call)>;

// The commands that only read: providers, search, detail, list, library detail and read.
void register_reading_commands(shell::CommandRegistry& registry);
// The commands that change the library and reload through `reload`: install,
// write, remove and switch.
void register_changing_commands(shell::CommandRegistry& registry, ReloadFor reload);

}  // namespace tamsu::desktop::skill_library

#pragma once
// The commands that write the digest's events into a device calendar, delete
// them and follow the calendars' changes.

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::digest_calendar_sync {

void register_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::digest_calendar_sync

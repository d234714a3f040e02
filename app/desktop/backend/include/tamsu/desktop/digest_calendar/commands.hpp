#pragma once
// The digest calendar's commands of the table (device calendars, reminders,
// calendar links), and the reminder clear that the cloud session starts on
// sign-out and on a change of account.

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::digest_calendar {

// Also installs the cloud session's clear_reminders hook.
void register_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::digest_calendar

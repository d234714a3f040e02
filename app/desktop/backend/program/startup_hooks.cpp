// The composition root: which areas this program carries, wired into the
// shell's start-up hooks. The shell knows only the hooks; the areas know the
// shell; only this file knows them all.

#include "startup_hooks.hpp"

#include "tamsu/desktop/auth/commands.hpp"
#include "tamsu/desktop/canonical_sessions/command.hpp"
#include "tamsu/desktop/canonical_sessions/commands/chat_sync.hpp"
#include "tamsu/desktop/canonical_sessions/database_jobs.hpp"
#include "tamsu/desktop/chat/agent_builder/commands.hpp"
#include "tamsu/desktop/chat/agent_commands.hpp"
#include "tamsu/desktop/chat/artifacts.hpp"
#include "tamsu/desktop/chat/attachments/commands.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/desktop/chat/commands.hpp"
#include "tamsu/desktop/chat/session_commands.hpp"
#include "tamsu/desktop/cloud_account/account_commands.hpp"
#include "tamsu/desktop/digest_calendar/commands.hpp"
#include "tamsu/desktop/digest_calendar_sync/commands.hpp"
#include "tamsu/desktop/link_preview/command.hpp"
#include "tamsu/desktop/projects/projects.hpp"
#include "tamsu/desktop/remote_image/commands.hpp"
#include "tamsu/desktop/skill_library/commands.hpp"
#include "tamsu/desktop/voice_message/commands.hpp"
#include "tamsu/desktop/workspace/workspace.hpp"

namespace tamsu::desktop::program {

using shell::CommandRegistry;

// Only builds the table: each entry is a function or a lambda kept for later, so no command is
// registered and no state is made while this runs. main passes the result straight to run_desktop.
// A new area has to be added here for its commands to reach the registry.
shell::StartupHooks default_startup_hooks() {
  shell::StartupHooks hooks;
  // This area gets the whole hooks object instead of one list. Because it goes first, whatever it
  // appends stands ahead of the entries added below.
  cloud_account::add_startup_hooks(hooks);
  hooks.register_state.push_back(auth::register_state);
  hooks.register_state.push_back(chat::register_state);
  hooks.register_commands.push_back(projects::register_commands);
  // workspace::register_commands has two overloads, one of which also takes a layout. The bare
  // name would be ambiguous as a callback, so the lambda picks the form that takes the registry
  // alone.
  hooks.register_commands.push_back([](CommandRegistry& registry) { workspace::register_commands(registry); });
  hooks.register_commands.push_back(canonical_sessions::command::register_commands);
  hooks.register_commands.push_back(canonical_sessions::commands::chat_sync::register_commands);
  hooks.register_commands.push_back(auth::register_commands);
  hooks.register_commands.push_back(chat::register_commands);
  hooks.register_commands.push_back([](CommandRegistry& registry) { chat::attachments::register_commands(registry); });
  hooks.register_commands.push_back(chat::artifacts::register_commands);
  // A single slot, not a list: a second assignment would replace this one instead of adding to it.
  hooks.allow_attachment_asset_scope = chat::attachments::allow_attachment_asset_scope;
  hooks.register_commands.push_back(chat::register_agent_commands);
  hooks.register_commands.push_back(chat::register_session_commands);
  // Picks the overload that uses the process's own voice services. As the call waits inside the
  // lambda, a microphone source that main sets earlier still counts.
  hooks.register_commands.push_back([](CommandRegistry& registry) { voice_message::register_commands(registry); });
  hooks.register_commands.push_back([](CommandRegistry& registry) { remote_image::register_commands(registry); });
  hooks.register_commands.push_back([](CommandRegistry& registry) { link_preview::register_commands(registry); });
  hooks.register_commands.push_back(
      [](CommandRegistry& registry) { chat::agent_builder::register_commands(registry); });
  hooks.register_commands.push_back(digest_calendar::register_commands);
  hooks.register_commands.push_back(digest_calendar_sync::register_commands);
  hooks.register_commands.push_back(skill_library::register_reading_commands);
  // The hook passes only a registry, so the lambda supplies the second argument, the chat session
  // reload, and joins the two areas here.
  hooks.register_commands.push_back([](CommandRegistry& registry) {
    skill_library::register_changing_commands(registry, skill_library::chat_session_reload);
  });
  // The commands' database bursts are followed on their runtime, so what
  // each leaves is given back once the store rests.
  hooks.command_runtime_started = [](asio::any_io_executor executor) {
    // The executor is this call's own copy, so it can be moved on.
    canonical_sessions::database_jobs::wait_for_quiet_on(std::move(executor));
  };
  // No lambda above captures anything, so the hooks can outlive this function.
  return hooks;
}

}  // namespace tamsu::desktop::program

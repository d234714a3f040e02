#pragma once
// The chat's agent commands: "/skill" typed in a session, the shaping of an
// agent draft by a one-shot run, and the model-created subsessions' ids and
// snapshots.

#include <string>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/manager.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::chat {

// The reply to a "/skill" text in the session the interface names (resolved
// as the chat state resolves it): "Agent Builder skills are managed by its
// fixed safety profile." for a builder session, "Session is unavailable",
// "Not a skill command", or the failure of a save or reload.
asio::awaitable<std::string> desktop_chat_run_skill_command(DesktopChatManager manager, std::string session_id,
                                                            std::string text);

// desktop_chat_run_skill_command, desktop_chat_undo_edit,
// desktop_shape_agent_draft, desktop_chat_subsession_ids and
// desktop_chat_subsession_snapshot.
void register_agent_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::chat

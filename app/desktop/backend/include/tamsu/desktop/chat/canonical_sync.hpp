#pragma once
// What of the desktop chat is mirrored into the canonical session store:
// the chat state while it is shown (never an answer still being written) and
// the state of one session whose turn has completed.

#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/desktop/chat/models.hpp"

namespace tamsu::desktop::chat {

// Cloud-agent sessions left out of the list; while the active session's turn
// runs, its messages after the last user message are left out except user
// and system ones.
DesktopChatState desktop_state_for_canonical_sync(const DesktopChatState& state, bool active_session_running);

// The one session with its detail and the agent profile; every list empty.
DesktopChatState completed_desktop_session_state_for_canonical_sync(const std::filesystem::path& cwd,
                                                                    std::string session_id,
                                                                    rd::DesktopChatSessionDetail detail,
                                                                    rd::DesktopChatAgentProfile profile);

// After a turn has completed: the session's detail and profile mirrored into
// the canonical store, except cloud-agent and background sessions. A failure
// is written to standard error and never changes the turn.
asio::awaitable<void> sync_completed_desktop_session_to_canonical(std::filesystem::path cwd, std::string session_id,
                                                                  SharedRuntimeSession runtime);
// The same unless `skip` (builder sessions are never mirrored).
asio::awaitable<void> sync_completed_session(std::string session_id, std::filesystem::path cwd,
                                             SharedRuntimeSession runtime, bool skip);

}  // namespace tamsu::desktop::chat

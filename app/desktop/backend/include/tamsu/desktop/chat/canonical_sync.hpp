#pragma once
// What of the desktop chat is mirrored into the canonical session store:
// the chat state while it is shown (never an answer still being written) and
// the state of one session whose turn has completed.

#include <filesystem>
#include <string>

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

}  // namespace tamsu::desktop::chat

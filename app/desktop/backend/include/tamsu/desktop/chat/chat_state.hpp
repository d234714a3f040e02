#pragma once
// The chat window's whole state for the interface.

#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/desktop/chat/models.hpp"
#include "tamsu/runtime/live_models.hpp"

namespace tamsu::desktop::chat {

// The stored sessions of `cwd` and the loaded ones outside projects (blank
// drafts left out), the project groups, the active session's detail, agent
// profile and slash items, and the model options. On the way the active
// session is loaded (resumed under the table's lock when it is not), the
// state is mirrored into the canonical store (a failure is one line on
// standard error; internal and group sessions are not mirrored) and idle
// runtimes are evicted. Throws ChatError with the failing read's sentence,
// "Active session is unavailable", mirroring and evicting nothing then.
// `origins` only redirects the providers' model lists (tests).
asio::awaitable<DesktopChatState> build_chat_state(const DesktopChatManager& manager, std::filesystem::path cwd,
                                                   std::string active_session_id,
                                                   runtime::live_models::LiveModelOrigins origins = {});

}  // namespace tamsu::desktop::chat

#pragma once
// Undoing an edit the session's agent made: the edit call is read from the
// session's own transcript (never from the interface), and each replacement
// it applied is reversed by the edit tool, under the workspace and policy the
// session's turns run with.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/chat/manager.hpp"

namespace tamsu::desktop::chat {

// The edit tool's arguments that reverse an edit call, given its arguments
// (JSON text) and its answer's text: the applied pairs swapped, those its
// answer lists as failed ("Edit <i>: …", "Edits <a> and <b> overlap …") left
// out. ChatError when nothing of it can be reversed: "Unable to undo this
// edit: nothing of it was applied." or, for a pair that only removed text,
// "Unable to undo an edit that removed text."
nlohmann::json edit_undo_arguments(std::string_view arguments, std::string_view answer);

// The edit call `tool_call_id` of the session reversed in its file; answers
// the edit tool's first line ("Applied <n>/<n> edit(s) to <path>").
// "Session is unavailable", "That edit is no longer in this session.", the
// failures above, and the edit tool's own when the file changed meanwhile.
asio::awaitable<std::string> desktop_chat_undo_edit(DesktopChatManager manager, std::string session_id,
                                                    std::string tool_call_id);

}  // namespace tamsu::desktop::chat

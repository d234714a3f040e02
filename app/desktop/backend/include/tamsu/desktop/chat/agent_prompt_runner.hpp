#pragma once
// One agent prompt run to its end without a chat the user sees: the turn is
// private (no turn table, lease or queue), runs in an execution session made
// for this run alone in the caller's private folder, and only the last
// assistant message with text becomes the answer. The session is deleted
// when the run ends; the first run of a process in a folder first deletes
// what an earlier process left there.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/agent_routing.hpp"
#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/desktop/chat/turn_state.hpp"

namespace tamsu::desktop::chat::agent_prompt_runner {

// The finished turn; a failing route or run is reported in it ("failed",
// `error`). Throws ChatError when no execution session could be had.
asio::awaitable<DesktopChatTurnSnapshot> run_agent_prompt_once(const DesktopChatManager& manager,
                                                               std::filesystem::path cwd, std::string prompt,
                                                               std::vector<std::string> attachment_paths,
                                                               AgentRunRoute route);

// desktop_shape_agent_draft: the prompt in the draft-shaping agent's folder
// on the primary route, and once more on the fallback route when the first
// run did not succeed and the fallback differs.
asio::awaitable<DesktopChatTurnSnapshot> desktop_shape_agent_draft(const DesktopChatManager& manager,
                                                                   std::string prompt,
                                                                   std::optional<DesktopAgentModelRouting> routing);

}  // namespace tamsu::desktop::chat::agent_prompt_runner

#pragma once
// After skills change on disk (installed, enabled, disabled, written or
// removed), every runtime session loaded in the chat engine picks up the new
// skills, tools and system prompt.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/manager.hpp"

namespace tamsu::desktop::chat {

// Every loaded session's resources prepared again, one session lock at a
// time, in table order. None when all reloaded (a session without a stored
// row counts as reloaded); else "Skills were updated, but {n} open
// session{s} could not reload: {errors}".
asio::awaitable<std::optional<std::string>> reload_skill_resources(const DesktopChatManager& manager);

}  // namespace tamsu::desktop::chat

#pragma once
// How a desktop transcript message is classified by its role.

#include "tamsu/runtime/desktop/models.hpp"

namespace tamsu::desktop::canonical_sessions::desktop_sync::message_role {

// A "system" notice of a thinking-level change: never mirrored.
bool should_skip_status_message(const runtime::desktop::DesktopChatMessage& message);
// Neither "user" nor "system" (trimmed, any case); an empty role is an agent's.
bool is_agent(const runtime::desktop::DesktopChatMessage& message);

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync::message_role

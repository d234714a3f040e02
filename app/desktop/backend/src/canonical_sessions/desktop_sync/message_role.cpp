/*
 * Sorts desktop messages by role, ignoring case and surrounding blanks, and picks out system
 * notices about the thinking setting.
 */
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_role.hpp"

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::canonical_sessions::desktop_sync::message_role {

namespace text = core::text;

bool should_skip_status_message(const runtime::desktop::DesktopChatMessage& message) {
  return text::ascii_iequals(text::trim(message.role), "system") &&
         text::trim(message.text).starts_with("Thinking set to ");
}

// Whatever is neither user nor system counts as agent, including a blank or unknown role.
bool is_agent(const runtime::desktop::DesktopChatMessage& message) {
  const std::string role = text::ascii_lower(text::trim(message.role));
  return role != "user" && role != "system";
}

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync::message_role

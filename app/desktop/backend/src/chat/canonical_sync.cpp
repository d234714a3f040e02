/*
 * Shapes chat states for the canonical session sync. One function copies a live state, drops cloud
 * agent sessions from its list and, while a turn runs, holds back the unfinished reply. The other
 * wraps one session's detail in a minimal state. Both return new values, so the caller's state
 * stays as it was.
 */
#include "tamsu/desktop/chat/canonical_sync.hpp"

#include <algorithm>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"

namespace tamsu::desktop::chat {

namespace text = core::text;

DesktopChatState desktop_state_for_canonical_sync(const DesktopChatState& state, bool active_session_running) {
  DesktopChatState copy = state;
  std::erase_if(copy.sessions, [](const auto& s) { return is_cloud_agent_session_id(s.id); });
  if (is_cloud_agent_session_id(copy.active_session_id) || !active_session_running) return copy;
  auto& messages = copy.active_session.messages;
  auto is_role = [](const rd::DesktopChatMessage& m, std::string_view role) {
    return text::ascii_iequals(text::trim(m.role), role);
  };
  auto last_user = std::find_if(messages.rbegin(), messages.rend(), [&](const auto& m) { return is_role(m, "user"); });
  if (last_user == messages.rend()) return copy;
  // For user, assistant, user, assistant the reverse search stops at index 2 and base() gives
  // index 3, so only the last reply is open to removal.
  auto tail = last_user.base();  // just after the last user message
  // System messages after the last user message are kept in their order.
  auto kept_end =
      std::remove_if(tail, messages.end(), [&](const auto& m) { return !is_role(m, "user") && !is_role(m, "system"); });
  messages.erase(kept_end, messages.end());
  return copy;
}

DesktopChatState completed_desktop_session_state_for_canonical_sync(const std::filesystem::path& cwd,
                                                                    std::string session_id,
                                                                    rd::DesktopChatSessionDetail detail,
                                                                    rd::DesktopChatAgentProfile profile) {
  // The session list and the other fields keep their defaults.
  DesktopChatState state;
  state.cwd = rd::display_path(cwd);
  state.active_session_id = std::move(session_id);
  state.active_session = std::move(detail);
  state.local_agent = std::move(profile);
  return state;
}

}  // namespace tamsu::desktop::chat

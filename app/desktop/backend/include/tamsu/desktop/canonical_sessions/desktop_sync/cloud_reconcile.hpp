#pragma once
// A request that came in through the cloud self-agent may already have its
// cloud reply in the store while the desktop runtime answers it too: the
// runtime's reply then rewrites that cloud reply (and desktop copies of the
// same reply fold into it) instead of becoming a second answer.

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/runtime/desktop/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::desktop_sync::cloud_reconcile {

// "stopped", "request stopped", "response cancelled by sender", ... (trailing
// "." and "!" and ASCII case ignored).
bool cancellation_notice(std::string_view text);

// Whether a stored reply (text, content JSON text, status) is the runtime's reply.
bool matches_runtime_response(std::string_view stored_text, const std::optional<std::string>& stored_content_json,
                              std::string_view stored_status, std::string_view runtime_text,
                              const runtime::desktop::DesktopChatMessage& runtime_reply);

// The id of the cloud reply that was rewritten, or none.
Result<std::optional<std::string>> reconcile_cloud_self_agent_message_with_desktop_runtime(
    session::sqlite::Connection& conn, std::string_view session_id,
    const std::optional<std::string>& request_message_id, std::string_view runtime_text,
    const runtime::desktop::DesktopChatMessage& runtime_reply);

// A cloud self-agent request whose conversation holds no exported history
// copy of it: the cloud executor answers it.
Result<bool> request_uses_cloud_executor(session::sqlite::Connection& conn, std::string_view session_id,
                                         std::string_view request_message_id);

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync::cloud_reconcile

#pragma once
// What ties a desktop transcript message to its canonical mirror: the source
// event id it is stored under, the session-store entry id it records, and the
// content JSON a mirror carries; and the rewrites of stored messages from the
// desktop runtime's copy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/runtime/desktop/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::desktop_sync {

inline constexpr std::string_view kDesktopChatTransport = "desktop-chat";
inline constexpr std::string_view kDesktopChatUiTransport = "desktop-chat-ui";
inline constexpr std::string_view kCloudSelfAgentTransport = "cloud-self-agent";
inline constexpr std::string_view kBridgeRelayTransport = "desktop-bridge-session-relay";
inline constexpr std::string_view kForkSnapshotTransport = "canonical-fork-snapshot";

// A user message: "desktop-chat:S:POS:TIME:user:" + 16 hexadecimal digits of
// its text; any other: "desktop-chat:S:POS:ROLE:turn".
std::string canonical_desktop_message_source_event_id(std::string_view session_id, std::size_t position,
                                                      const runtime::desktop::DesktopChatMessage& message);

// The canonical message that is, or records, the entry: one with the entry id
// as its id, else the newest whose content names it as "desktopEntryId";
// none otherwise. (Counting entries against mirrors is no answer: a turn's
// tool rounds make one entry stand for several messages.)
Result<std::optional<std::string>> resolve_desktop_entry_to_canonical_message_id(session::sqlite::Connection& conn,
                                                                                 std::string_view session_id,
                                                                                 std::string_view entry_id);
// The same on a connection of its own.
Result<std::optional<std::string>> canonical_session_message_id_for_entry(std::string_view session_id,
                                                                          std::string_view entry_id);

// The stored content (when it is an object) brought up to date from the
// message; its terminal state and reply target are always the message's.
Result<nlohmann::json> content_with_desktop_runtime(const std::optional<std::string>& stored_content_json,
                                                    const runtime::desktop::DesktopChatMessage& message,
                                                    const std::optional<std::string>& reply_target);

// "cancelled", "failed" or "complete".
std::string agent_delivery_status(const runtime::desktop::DesktopChatMessage& message);

// Rewrites text, content, status and time of the stored message.
Result<void> update_message_with_desktop_runtime(session::sqlite::Connection& conn, std::string_view message_id,
                                                 std::string_view content_text,
                                                 const std::optional<std::string>& stored_content_json,
                                                 std::string_view status,
                                                 const runtime::desktop::DesktopChatMessage& message);

// The nearest relayed agent reply within 30 s whose text is similar, rewritten
// from the message; whether there was one.
Result<bool> enrich_similar_bridge_agent_message_with_desktop_runtime(
    session::sqlite::Connection& conn, std::string_view session_id, std::string_view content_text,
    std::int64_t created_at_ms, const runtime::desktop::DesktopChatMessage& message);

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync

namespace tamsu::desktop::canonical_sessions::desktop_sync::desktop_runtime_status {
// Sets "deliveryState" (and a failure's "error") on `content`.
void apply_terminal_content(nlohmann::json& content, const runtime::desktop::DesktopChatMessage& message);
}  // namespace tamsu::desktop::canonical_sessions::desktop_sync::desktop_runtime_status

namespace tamsu::desktop::canonical_sessions::desktop_sync::user_identity {
// Records the entry id as "desktopEntryId" in the message's content. The
// write happens only if the row is as it was read: a concurrent change wins
// and this one is dropped without an error.
Result<void> enrich_runtime_entry_id(session::sqlite::Connection& conn, std::string_view message_id,
                                     std::string_view entry_id);
}  // namespace tamsu::desktop::canonical_sessions::desktop_sync::user_identity

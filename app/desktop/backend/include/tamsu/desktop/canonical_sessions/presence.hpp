#pragma once
// Presence (one row per identity, replaced by each update) and the local
// user's read cursors (on the session's "self" participant rows, moved only
// forward: never to a lower sequence number, the seen time never back).

#include <optional>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::presence {

Result<CanonicalPresence> update_presence_in_db(session::sqlite::Connection& conn,
                                                UpdateCanonicalPresenceRequest request);

// The requested reader when it is a "self" participant, else the "self"
// participant added last; nothing when the session has none (no write).
Result<std::optional<CanonicalReadCursorDelta>> mark_session_read_in_db(session::sqlite::Connection& conn,
                                                                        MarkCanonicalSessionReadRequest request);

// Whether the session's kind is exactly "group"; opens its own connection.
Result<bool> canonical_session_is_group_chat(std::string_view session_id);
// The same on a connection the caller holds.
Result<bool> canonical_session_is_group_chat(session::sqlite::Connection& conn, std::string_view session_id);

}  // namespace tamsu::desktop::canonical_sessions::presence

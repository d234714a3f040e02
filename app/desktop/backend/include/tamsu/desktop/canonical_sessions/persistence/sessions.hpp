#pragma once
// Canonical sessions and their participants: opening a session that may or
// may not exist, reading one back (with a cloud group's authority laid over
// it), and the participant roles. No transaction of its own: each statement
// commits by itself unless the caller has begun one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::persistence::sessions {

Result<CanonicalSession> open_or_create_session_in_db(session::sqlite::Connection& conn,
                                                      OpenCanonicalSessionRequest request);
Result<std::optional<CanonicalSession>> select_session(session::sqlite::Connection& conn, std::string_view session_id);
// A "self" participant stays "self"; the state becomes "active" again.
Result<void> upsert_participant(session::sqlite::Connection& conn, std::string_view session_id,
                                std::string_view identity_id, std::string_view role,
                                const std::optional<std::string>& added_by_identity_id, std::int64_t added_at_ms);
// Every other "self" participant of the session becomes "person".
Result<void> enforce_only_local_group_self(session::sqlite::Connection& conn, std::string_view session_id,
                                           std::string_view identity_id);
// The local profile's human identity, trimmed; none when blank or missing.
Result<std::optional<std::string>> local_profile_self_identity_id(session::sqlite::Connection& conn);

}  // namespace tamsu::desktop::canonical_sessions::persistence::sessions

#pragma once
// The rules of a group session: its root, creator and admins, who may
// invite, remove or re-role whom, and the writes that change its people,
// title and metadata. Every operation works on the caller's connection and
// opens no transaction.
//
// The cached cloud group authority, when there is one, names the creator,
// admins and members; without one the local rows and metadata do. The
// checks read the authority themselves, so an unreliable cached snapshot
// refuses a change with the authority's sentence. An acting identity that
// is absent or blank is the local profile's human identity; without one the
// check refuses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/json/tree.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::group_participants {

using session::sqlite::Connection;
using Acting = std::optional<std::string>;

// "Group session not found", "Session is not a group", or the group.
Result<CanonicalSession> ensure_group_session(Connection& conn, std::string_view session_id);
// The session named by the group's `groupSpaceId` (else `groupId`) when that is another group; else the group.
Result<CanonicalSession> group_root_session(Connection& conn, std::string_view session_id);
Result<bool> participant_is_active(Connection& conn, std::string_view session_id, std::string_view identity_id);
std::optional<std::string> metadata_group_creator_identity_id(const core::json::OptionalTree& metadata);
Result<std::string> group_creator_identity_id(Connection& conn, std::string_view session_id);
// Ordered, without repeats; the creator first for a local group.
Result<std::vector<std::string>> group_admin_identity_ids(Connection& conn, std::string_view session_id);

// The identity a check acts as: the trimmed acting identity, else the local human; none when neither exists.
Result<std::optional<std::string>> acting_identity(Connection& conn, const Acting& acting);

// "Only group members can {action}."
Result<void> require_group_member(Connection& conn, std::string_view session_id, const Acting& acting,
                                  std::string_view action);
// "Only group admins can {action}."
Result<void> require_group_admin(Connection& conn, std::string_view session_id, const Acting& acting,
                                 std::string_view action);
// "Only the group creator can {action}."
Result<void> require_group_creator(Connection& conn, std::string_view session_id, const Acting& acting,
                                   std::string_view action);
Result<void> require_group_member_removal_permission(Connection& conn, std::string_view session_id,
                                                     const Acting& acting, std::string_view target_identity_id);

// Each listed id (trimmed, blanks skipped) active with role "person"; rows written before a failure stay.
Result<void> add_session_participants_in_db(Connection& conn, std::string_view session_id,
                                            const std::vector<std::string>& identity_ids,
                                            const std::optional<std::string>& added_by_identity_id);
Result<void> remove_session_participant_in_db(Connection& conn, std::string_view session_id,
                                              std::string_view identity_id);
Result<void> set_session_participant_role_in_db(Connection& conn, std::string_view session_id,
                                                std::string_view identity_id, std::string_view role);
Result<void> set_session_metadata_in_db(Connection& conn, std::string_view session_id, core::json::Tree metadata);

// The session's metadata after a manual rename, as compact JSON text. The
// revision counts up and stays at the i64 maximum once there.
Result<std::string> manual_title_metadata(const CanonicalSession& session, std::int64_t at_ms,
                                          const std::optional<std::string>& account_id);
Result<void> rename_any_session_title_in_db(Connection& conn, std::string_view session_id, std::string_view title);
Result<void> rename_session_in_db_with_actor_account(Connection& conn, std::string_view session_id,
                                                     std::string_view title,
                                                     const std::optional<std::string>& account_id);

}  // namespace tamsu::desktop::canonical_sessions::group_participants

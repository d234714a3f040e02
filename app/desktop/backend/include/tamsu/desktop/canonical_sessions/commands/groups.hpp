#pragma once
// The participant commands of a group: invite, remove and re-role, each one
// check and one change through the group rules, answered with the state.

#include <string_view>
#include <vector>

#include "tamsu/desktop/canonical_sessions/commands/catalog/full_state.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::desktop::canonical_sessions::commands::groups {

// Every row of the session, "left" included, oldest first.
Result<std::vector<CanonicalSessionParticipant>> select_session_participants(session::sqlite::Connection& conn,
                                                                             std::string_view session_id);

Result<CanonicalSessionState> add_session_participants_in(session::sqlite::Connection& conn,
                                                          AddCanonicalSessionParticipantsRequest request);
Result<CanonicalSessionState> remove_session_participant_in(session::sqlite::Connection& conn,
                                                            RemoveCanonicalSessionParticipantRequest request);
Result<CanonicalSessionState> set_session_participant_role_in(session::sqlite::Connection& conn,
                                                              SetCanonicalSessionParticipantRoleRequest request);

Result<CanonicalSessionState> desktop_canonical_add_session_participants(
    AddCanonicalSessionParticipantsRequest request);
Result<CanonicalSessionState> desktop_canonical_remove_session_participant(
    RemoveCanonicalSessionParticipantRequest request);
Result<CanonicalSessionState> desktop_canonical_set_session_participant_role(
    SetCanonicalSessionParticipantRoleRequest request);

}  // namespace tamsu::desktop::canonical_sessions::commands::groups

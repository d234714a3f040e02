#pragma once
// The commands that change a group's people, title and metadata: invite,
// remove and re-role one participant, rename, replace the metadata (each one
// check and one change through the group rules, answered with the state),
// and the bulk addition of members with its join notices, all or nothing,
// answered with what changed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/json/tree.hpp"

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

Result<CanonicalSessionState> desktop_canonical_rename_session(RenameCanonicalSessionRequest request);
Result<CanonicalSessionState> desktop_canonical_update_session_metadata(UpdateCanonicalSessionMetadataRequest request);

// The three facts of a group's metadata that decide who may change it.
struct GroupAuthoritySignature {
  std::string creator_identity_id;
  std::vector<std::string> admin_identity_ids;  // trimmed, distinct, ascending
  std::int64_t admin_updated_at_ms = 0;
  bool operator==(const GroupAuthoritySignature&) const = default;
};
GroupAuthoritySignature group_authority_metadata_signature(const core::json::OptionalTree& metadata);

// The group's metadata after `update`'s members were added: its group space
// id under both keys and the contact and participant name lists merged.
Result<core::json::Tree> merge_group_membership_metadata(session::sqlite::Connection& conn,
                                                         const CanonicalGroupMembershipUpdate& update);
// Inside the caller's transaction; every check comes before the first write.
Result<CanonicalGroupMembershipDelta> add_canonical_group_members_in_db(session::sqlite::Connection& conn,
                                                                        AddCanonicalGroupMembersRequest request);
// In one immediate transaction: a failure in any group keeps nothing.
Result<CanonicalGroupMembershipDelta> desktop_canonical_add_group_members_fast(AddCanonicalGroupMembersRequest request);

}  // namespace tamsu::desktop::canonical_sessions::commands::groups

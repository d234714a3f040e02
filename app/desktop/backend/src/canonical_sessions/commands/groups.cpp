#include "tamsu/desktop/canonical_sessions/commands/groups.hpp"

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/group_participants.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::commands::groups {

using session::sqlite::Connection;
namespace rules = group_participants;

namespace {

template <class Body>
Result<CanonicalSessionState> on_store(Body&& body) {
  auto conn = open_db();
  if (!conn.ok()) return Failure{conn.error()};
  return body(conn->get());
}

}  // namespace

Result<std::vector<CanonicalSessionParticipant>> select_session_participants(Connection& conn,
                                                                             std::string_view session_id) {
  try {
    auto st = conn.cached("SELECT " + std::string(catalog::rows::kParticipantColumns) +
                          " FROM session_participants p WHERE p.session_id = ?1 ORDER BY p.added_at_ms ASC, "
                          "p.identity_id ASC");
    st.bind(1, session_id);
    std::vector<CanonicalSessionParticipant> out;
    while (st.step()) out.push_back(catalog::rows::canonical_participant_from_row(st));
    return out;
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}

Result<CanonicalSessionState> add_session_participants_in(Connection& conn,
                                                          AddCanonicalSessionParticipantsRequest request) {
  const rules::Acting given = request.added_by_identity_id;
  if (auto checked = rules::require_group_member(conn, request.session_id, given, "invite people to this group");
      !checked.ok()) {
    return Failure{checked.error()};
  }
  // A blank inviter is the identity the check acted as.
  std::optional<std::string> added_by = request.added_by_identity_id;
  if (core::text::is_blank(request.added_by_identity_id)) {
    auto actor = rules::acting_identity(conn, given);
    if (!actor.ok()) return Failure{actor.error()};
    added_by = *actor;
  }
  if (auto added = rules::add_session_participants_in_db(conn, request.session_id, request.identity_ids, added_by);
      !added.ok()) {
    return Failure{added.error()};
  }
  return catalog::full_state::load_state_from_db(conn);
}

Result<CanonicalSessionState> remove_session_participant_in(Connection& conn,
                                                            RemoveCanonicalSessionParticipantRequest request) {
  if (auto checked = rules::require_group_member_removal_permission(
          conn, request.session_id, request.removed_by_identity_id, request.identity_id);
      !checked.ok()) {
    return Failure{checked.error()};
  }
  if (auto removed = rules::remove_session_participant_in_db(conn, request.session_id, request.identity_id);
      !removed.ok()) {
    return Failure{removed.error()};
  }
  return catalog::full_state::load_state_from_db(conn);
}

Result<CanonicalSessionState> set_session_participant_role_in(Connection& conn,
                                                              SetCanonicalSessionParticipantRoleRequest request) {
  if (auto checked = rules::require_group_creator(conn, request.session_id, request.requested_by_identity_id,
                                                  "change group admins");
      !checked.ok()) {
    return Failure{checked.error()};
  }
  if (auto set = rules::set_session_participant_role_in_db(conn, request.session_id, request.identity_id, request.role);
      !set.ok()) {
    return Failure{set.error()};
  }
  return catalog::full_state::load_state_from_db(conn);
}

Result<CanonicalSessionState> desktop_canonical_add_session_participants(
    AddCanonicalSessionParticipantsRequest request) {
  return on_store([&](Connection& conn) { return add_session_participants_in(conn, std::move(request)); });
}

Result<CanonicalSessionState> desktop_canonical_remove_session_participant(
    RemoveCanonicalSessionParticipantRequest request) {
  return on_store([&](Connection& conn) { return remove_session_participant_in(conn, std::move(request)); });
}

Result<CanonicalSessionState> desktop_canonical_set_session_participant_role(
    SetCanonicalSessionParticipantRoleRequest request) {
  return on_store([&](Connection& conn) { return set_session_participant_role_in(conn, std::move(request)); });
}

}  // namespace tamsu::desktop::canonical_sessions::commands::groups

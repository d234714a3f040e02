#pragma once
// Who belongs to a cloud group, who owns and who administers it, as the
// newest cached snapshot of its conversation says; and that view laid over
// session and participant records as they are read. Nothing is written.
//
// A snapshot that does not parse, or lacks a reliable membership or owner,
// gives no authority to the projections: they leave the session as stored
// and log one warning, so the readers keep it. `read` still fails with the
// sentence, so the rules that decide who may change a group refuse on it.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::cloud_group_authority {

struct GroupAuthority {
  std::string creator_identity_id;
  std::vector<std::string> admin_identity_ids;   // active owners and admins, in snapshot order
  std::vector<std::string> member_identity_ids;  // active members, in snapshot order
  std::optional<std::string> group_space_id;
};

// None when the local person has no cached group snapshot for the session.
Result<std::optional<GroupAuthority>> read(session::sqlite::Connection& conn, std::string_view session_id);
// The human identity of a cloud account: the local profile's own first, then
// "human:" + the account, then the smallest id; "human:" + the account when none.
Result<std::string> identity_id(session::sqlite::Connection& conn, std::string_view account_id);
// A group session's metadata gains the creator, the admins and the group space.
Result<void> project_session(session::sqlite::Connection& conn, CanonicalSession& session);
// Human participants of group sessions take their state and (unless "self") role from the authority.
Result<void> project_participants(session::sqlite::Connection& conn, const std::vector<CanonicalSession>& sessions,
                                  std::vector<CanonicalSessionParticipant>& participants);

// The same projections over whole lists, each group's snapshot read once:
// the authorities by session id (a group without a usable one is absent,
// with the projections' warning), then laid over sessions and participants.
using Authorities = std::unordered_map<std::string, GroupAuthority>;
Result<Authorities> projected_authorities(session::sqlite::Connection& conn,
                                          const std::vector<CanonicalSession>& sessions);
void project_session(const Authorities& authorities, CanonicalSession& session);
Result<void> project_participants(session::sqlite::Connection& conn, const Authorities& authorities,
                                  std::vector<CanonicalSessionParticipant>& participants);

}  // namespace tamsu::desktop::canonical_sessions::cloud_group_authority

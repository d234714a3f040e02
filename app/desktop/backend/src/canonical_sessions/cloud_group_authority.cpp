/*
 * Turns the cached cloud snapshot of a group into local identity ids for its members, admins and
 * creator, and lays them over sessions and participants held in memory. A snapshot is fetched and
 * checked by one reader, and each account id in it is mapped to an identity. Two kinds of caller
 * follow: read fails on an unreliable snapshot, while the projections log a warning and leave the
 * stored values. For lists, the map from projected_authorities is built first and then passed to
 * the overloads that take it. The SQL here only selects; changes land in the objects passed in.
 */
#include "tamsu/desktop/canonical_sessions/cloud_group_authority.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/log.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::cloud_group_authority {

using nlohmann::json;
using session::sqlite::Connection;

namespace {

// The newest group snapshot the local person sees. A row whose text is not
// JSON cannot show its kind; it takes part so that it is reported, not skipped.
constexpr const char* kSnapshotQuery = R"sql(
SELECT c.snapshot_json FROM chat_sync_conversations c
JOIN local_profile lp ON lp.rowid = (SELECT rowid FROM local_profile ORDER BY rowid LIMIT 1)
JOIN identities i ON i.id = lp.human_identity_id
WHERE c.client_session_id = ?1
  AND (c.account_id = i.human_id OR c.account_id = i.bridge_node_id)
  AND (CASE WHEN json_valid(c.snapshot_json) THEN json_extract(c.snapshot_json, '$.kind') = 'group' ELSE 1 END)
ORDER BY c.version DESC
LIMIT 1
)sql";

// "+i.kind" keeps the planner off the kind index (most rows are human), so
// the account is found through the human id and bridge node indexes.
constexpr const char* kIdentityQuery = R"sql(
SELECT i.id FROM identities i
WHERE +i.kind = 'human' AND (i.human_id = ?1 OR i.bridge_node_id = ?1)
ORDER BY CASE
    WHEN i.id = (SELECT human_identity_id FROM local_profile ORDER BY rowid LIMIT 1) THEN 0
    WHEN i.id = 'human:' || ?1 THEN 1
    ELSE 2 END,
  i.id
LIMIT 1
)sql";

// What a cached snapshot gives: an authority, nothing, or why it cannot be trusted.
struct Reading {
  // At most one of the two fields is set. With neither set there is no usable snapshot to speak
  // of, which is not an error.
  std::optional<GroupAuthority> authority;
  std::optional<std::string> unreliable;
};

// Without a matching identity row the id is built from the account, so acct_7 gives human:acct_7
// even though no such row exists yet. When several rows match, the query prefers the local
// person's own identity, then the human: form, then the lowest id.
std::string identity_of(Connection& conn, std::string_view account_id) {
  auto st = conn.cached(kIdentityQuery);
  st.bind(1, account_id);
  if (st.step()) return st.text(0);
  return "human:" + std::string(account_id);
}

// Database failures throw; an untrustworthy snapshot is a reading of its own.
Reading read_snapshot(Connection& conn, std::string_view session_id) {
  // The text is copied out so that the statement handle is gone before the parsing and the
  // identity lookups on the same connection.
  std::string text;
  {
    auto st = conn.cached(kSnapshotQuery);
    st.bind(1, session_id);
    // A NULL snapshot can be the row picked: json_valid of NULL is NULL, so the CASE in the query
    // takes its ELSE branch. It counts as nothing known, like no row at all.
    if (!st.step() || st.is_null(0)) return {};
    text = st.text(0);
  }
  json snapshot;
  try {
    snapshot = json::parse(text);
  } catch (const json::parse_error& e) {
    // Only the parse error is turned into a reading here, so the projections can carry on with the
    // other sessions.
    return {std::nullopt, std::string(e.what())};
  }
  if (!snapshot.is_object()) return {};
  auto members = snapshot.find("members");
  if (members == snapshot.end() || !members->is_array()) {
    return {std::nullopt, std::string("Reliable group membership is unavailable")};
  }
  auto owner = snapshot.find("created_by_account_id");
  // A missing, non-string or blank owner rejects the whole snapshot, even if a member below has
  // the owner role.
  if (owner == snapshot.end() || !owner->is_string() ||
      core::text::trim(owner->get_ref<const std::string&>()).empty()) {
    return {std::nullopt, std::string("Reliable group owner is unavailable")};
  }
  GroupAuthority authority;
  authority.creator_identity_id = identity_of(conn, owner->get_ref<const std::string&>());
  // The space id is optional: when it is missing, not a string or blank it stays unset, and apply
  // then leaves the session's own group ids alone.
  if (auto space = snapshot.find("group_space_id"); space != snapshot.end() && space->is_string()) {
    auto t = core::text::trim(space->get_ref<const std::string&>());
    if (!t.empty()) authority.group_space_id = std::string(t);
  }
  for (const auto& member : *members) {
    if (!member.is_object()) continue;
    auto state = member.find("membership_state");
    // JSON values of different types compare unequal, so a state that is not a string is skipped
    // like any other inactive one.
    if (state == member.end() || *state != "active") continue;
    auto account = member.find("account_id");
    // One active member without an account id rejects the snapshot. With a shortened list,
    // project_participants would mark the person left out as "left".
    if (account == member.end() || !account->is_string() || account->get_ref<const std::string&>().empty()) {
      return {std::nullopt, std::string("Reliable group member identity is unavailable")};
    }
    std::string id = identity_of(conn, account->get_ref<const std::string&>());
    auto role = member.find("role");
    const bool owner_role = role != member.end() && *role == "owner";
    // An owner is also an admin. Active members A (owner), B (admin) and C (any other role) give
    // members A, B, C, admins A, B and creator A.
    const bool admin_role = owner_role || (role != member.end() && *role == "admin");
    authority.member_identity_ids.push_back(id);
    if (admin_role) authority.admin_identity_ids.push_back(id);
    // The owner role overrides the creator taken from created_by_account_id; with several owners
    // the last one in the list wins.
    if (owner_role) authority.creator_identity_id = id;
  }
  return {std::move(authority), std::nullopt};
}

// The projections' view: an untrustworthy snapshot is set aside with a warning.
std::optional<GroupAuthority> projected_authority(Connection& conn, const std::string& session_id) {
  Reading reading = read_snapshot(conn, session_id);
  if (reading.unreliable) {
    core::log::module_logger("tamsu_desktop::canonical_sessions")
        ->warn("Group session {} keeps its stored members: its cached cloud group is unusable ({})", session_id,
               *reading.unreliable);
    return std::nullopt;
  }
  return std::move(reading.authority);
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// A success holding an empty optional means no snapshot; an unreliable one becomes a failure
// carrying its reason.
Result<std::optional<GroupAuthority>> read(Connection& conn, std::string_view session_id) {
  return detail::guarded([&] {
    Reading reading = read_snapshot(conn, session_id);
    if (reading.unreliable) throw detail::Sentence(*reading.unreliable);
    return std::move(reading.authority);
  });
}

Result<std::string> identity_id(Connection& conn, std::string_view account_id) {
  return detail::guarded([&] { return identity_of(conn, account_id); });
}

// Other metadata keys survive. Metadata that is missing or not an object is replaced by a new
// object.
void apply(const GroupAuthority& authority, CanonicalSession& session) {
  json metadata = session.metadata && session.metadata->is_object() ? *session.metadata : json::object();
  metadata["groupCreatorIdentityId"] = authority.creator_identity_id;
  metadata["adminIdentityIds"] = authority.admin_identity_ids;
  if (authority.group_space_id) {
    metadata["groupSpaceId"] = *authority.group_space_id;
    metadata["groupId"] = *authority.group_space_id;
  }
  session.metadata = std::move(metadata);
}

Result<void> project_session(Connection& conn, CanonicalSession& session) {
  if (session.kind != "group") return {};
  return detail::guarded([&] {
    if (auto authority = projected_authority(conn, session.id)) apply(*authority, session);
  });
}

Result<Authorities> projected_authorities(Connection& conn, const std::vector<CanonicalSession>& sessions) {
  return detail::guarded([&] {
    Authorities authorities;
    for (const auto& session : sessions) {
      // A session listed twice is read once if it gave an authority. Those without one get no
      // entry, which later means "keep what is stored".
      if (session.kind != "group" || authorities.contains(session.id)) continue;
      if (auto authority = projected_authority(conn, session.id))
        authorities.emplace(session.id, std::move(*authority));
    }
    return authorities;
  });
}

void project_session(const Authorities& authorities, CanonicalSession& session) {
  if (session.kind != "group") return;
  if (auto found = authorities.find(session.id); found != authorities.end()) apply(found->second, session);
}

Result<void> project_participants(Connection& conn, const Authorities& authorities,
                                  std::vector<CanonicalSessionParticipant>& participants) {
  if (authorities.empty()) return {};
  return detail::guarded([&] {
    for (auto& participant : participants) {
      auto found = authorities.find(participant.session_id);
      // Participants of sessions without an entry keep their stored state and role.
      if (found == authorities.end()) continue;
      const GroupAuthority& authority = found->second;
      auto st = conn.cached("SELECT kind='human' FROM identities WHERE id=?1");
      st.bind(1, participant.identity_id);
      // The snapshot lists human accounts only as far as identity_of maps them, so other kinds
      // would not be found and would wrongly become "left". An unknown identity or a NULL kind
      // also counts as not human.
      const bool human = st.step() && !st.is_null(0) && st.integer(0) != 0;
      if (!human) continue;
      participant.state = contains(authority.member_identity_ids, participant.identity_id) ? "active" : "left";
      // The "self" role marks the local person and outranks the group role, but their state can
      // still change to "left".
      if (participant.role != "self") {
        participant.role = contains(authority.admin_identity_ids, participant.identity_id) ? "admin" : "person";
      }
    }
  });
}

Result<void> project_participants(Connection& conn, const std::vector<CanonicalSession>& sessions,
                                  std::vector<CanonicalSessionParticipant>& participants) {
  auto authorities = projected_authorities(conn, sessions);
  if (!authorities.ok()) return Failure{authorities.error()};
  return project_participants(conn, *authorities, participants);
}

}  // namespace tamsu::desktop::canonical_sessions::cloud_group_authority

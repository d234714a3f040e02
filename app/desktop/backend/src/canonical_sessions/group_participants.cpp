/*
 * Answers who created, administers and belongs to a group, guards actions by those answers, and
 * changes participants, roles, metadata and titles in the database. Creator, admin and member
 * questions go first to the cloud's record of the group, and to the local rows and the metadata of
 * the group's root session if there is none. Private helpers throw a Sentence with the text of the
 * refusal, and the public functions wrap them into a Result. The require functions write no
 * participant changes, and the functions ending in _in_db do not check who is acting, so a caller
 * has to run the matching check first.
 */
#include "tamsu/desktop/canonical_sessions/group_participants.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/cloud_group_authority.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::group_participants {

using core::text::trim;
using detail::Sentence;
using detail::unwrap;
using nlohmann::json;

namespace {

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Tells a missing session from one of another kind by its message. The writing functions for
// groups call it first, so they change nothing on a session that is not a group.
CanonicalSession group_or_throw(Connection& conn, std::string_view session_id) {
  auto session = unwrap(persistence::sessions::select_session(conn, session_id));
  if (!session) throw Sentence("Group session not found");
  if (session->kind != "group") throw Sentence("Session is not a group");
  return std::move(*session);
}

// Follows the metadata from a session of a group to the group's root, one step and no further, so
// ids that point at each other cannot loop. If the id is blank, is the session's own, or leads to
// no stored group, the session itself serves as root.
CanonicalSession root_or_throw(Connection& conn, std::string_view session_id) {
  CanonicalSession group = group_or_throw(conn, session_id);
  if (!group.metadata || !group.metadata->is_object()) return group;
  const json& meta = *group.metadata;
  std::string candidate;
  // A groupSpaceId that is a string settles the choice even when it is blank; groupId is read only
  // when groupSpaceId is missing or not a string.
  if (auto it = meta.find("groupSpaceId"); it != meta.end() && it->is_string()) {
    candidate = it->get<std::string>();
  } else if (auto id = meta.find("groupId"); id != meta.end() && id->is_string()) {
    candidate = id->get<std::string>();
  } else {
    return group;
  }
  candidate = trimmed(candidate);
  if (candidate.empty() || candidate == group.id) return group;
  auto root = unwrap(persistence::sessions::select_session(conn, candidate));
  if (!root || root->kind != "group") return group;
  return std::move(*root);
}

// Rows with another state, such as the 'left' that a removal writes, do not count as membership.
bool active_or_throw(Connection& conn, std::string_view session_id, std::string_view identity_id) {
  auto st =
      conn.cached("SELECT 1 FROM session_participants WHERE session_id = ?1 AND identity_id = ?2 AND state = 'active'");
  st.bind(1, session_id).bind(2, identity_id);
  return st.step();
}

// The metadata names the creator first, and the identity that created the session row is used when
// it names none.
std::string creator_of(const CanonicalSession& root) {
  return metadata_group_creator_identity_id(root.metadata).value_or(root.created_by_identity_id);
}

// When the cloud's record exists its creator is final, and the local metadata is not consulted.
std::string creator_or_throw(Connection& conn, std::string_view session_id) {
  if (auto authority = unwrap(cloud_group_authority::read(conn, session_id))) return authority->creator_identity_id;
  return creator_of(root_or_throw(conn, session_id));
}

// The cloud's list of a group, led by its creator while a member: a group
// whose snapshot gives its members no roles still has its creator as admin,
// as the stored rule below has (so the account's own adopted identity keeps
// its rights in the groups it created).
std::vector<std::string> cloud_admins(const cloud_group_authority::GroupAuthority& authority) {
  std::vector<std::string> admins;
  if (contains(authority.member_identity_ids, authority.creator_identity_id)) {
    admins.push_back(authority.creator_identity_id);
  }
  // The creator may be in the cloud's admin list as well, so repeats are dropped; the count of
  // admins is used later to protect the last one.
  for (const auto& id : authority.admin_identity_ids) {
    if (!contains(admins, id)) admins.push_back(id);
  }
  return admins;
}

// Without a cloud record the list starts with the creator, so it is not empty and the creator
// counts as admin whatever the participant rows say. Further admins come from adminIdentityIds in
// the root's metadata or, if that names nobody, from the role column.
std::vector<std::string> admins_or_throw(Connection& conn, std::string_view session_id) {
  if (auto authority = unwrap(cloud_group_authority::read(conn, session_id))) return cloud_admins(*authority);
  const CanonicalSession root = root_or_throw(conn, session_id);
  std::vector<std::string> admins{creator_of(root)};
  std::vector<std::string> listed;
  if (root.metadata && root.metadata->is_object()) {
    auto it = root.metadata->find("adminIdentityIds");
    if (it != root.metadata->end() && it->is_array()) {
      for (const auto& item : *it) {
        if (!item.is_string()) continue;
        std::string id = trimmed(item.get<std::string>());
        if (!id.empty()) listed.push_back(std::move(id));
      }
    }
  }
  // One usable id in the metadata list is enough to leave the role column out of it, even if none
  // of the listed ids turns out to be active. Listed people who have left are passed over, so an
  // old list does not give them their rights back.
  if (!listed.empty()) {
    for (const auto& id : listed) {
      if (!contains(admins, id) && active_or_throw(conn, root.id, id)) admins.push_back(id);
    }
    return admins;
  }
  // The order is fixed by time of joining and then by id, so repeated calls return the same
  // sequence.
  auto st = conn.cached(
      "SELECT identity_id FROM session_participants WHERE session_id = ?1 AND role = 'admin' AND state = 'active' "
      "ORDER BY added_at_ms ASC, identity_id ASC");
  st.bind(1, root.id);
  while (st.step()) {
    std::string id = st.text(0);
    if (!contains(admins, id)) admins.push_back(std::move(id));
  }
  return admins;
}

// A blank acting id is treated like a missing one and falls back to the local profile's human
// identity. The result can still be empty, and the require functions refuse in that case.
std::optional<std::string> acting_or_throw(Connection& conn, const Acting& acting) {
  if (acting) {
    std::string id = trimmed(*acting);
    if (!id.empty()) return id;
  }
  return clean_optional(unwrap(ensure_local_profile(conn)).human_identity_id);
}

// An unknown actor and one who is no admin get the same sentence. The action completes it, so it
// has to be a phrase such as "rename this group", without a full stop.
void require_admin_or_throw(Connection& conn, std::string_view session_id, const Acting& acting,
                            std::string_view action) {
  const std::string refusal = "Only group admins can " + std::string(action) + ".";
  auto actor = acting_or_throw(conn, acting);
  if (!actor) throw Sentence(refusal);
  if (!contains(admins_or_throw(conn, session_id), *actor)) throw Sentence(refusal);
}

// The active row's role, or "Participant not found in group".
void require_active_row(Connection& conn, std::string_view session_id, std::string_view identity_id) {
  auto st = conn.cached(
      "SELECT role FROM session_participants WHERE session_id = ?1 AND identity_id = ?2 AND state = 'active'");
  st.bind(1, session_id).bind(2, identity_id);
  if (!st.step()) throw Sentence("Participant not found in group");
}

// One clock reading serves both the row's updated_at_ms and the time inside the metadata, so the
// two agree. Title and metadata go out in a single UPDATE, which keeps a new title from standing
// beside the old revision.
void write_title(Connection& conn, const CanonicalSession& session, const std::string& title,
                 const std::optional<std::string>& account_id) {
  const std::int64_t now = now_ms(conn);
  std::string metadata = unwrap(manual_title_metadata(session, now, account_id));
  auto st = conn.cached("UPDATE sessions SET title = ?2, metadata_json = ?3, updated_at_ms = ?4 WHERE id = ?1");
  st.bind(1, session.id).bind(2, title).bind(3, metadata).bind(4, now);
  st.run();
}

}  // namespace

Result<CanonicalSession> ensure_group_session(Connection& conn, std::string_view session_id) {
  return detail::guarded([&] { return group_or_throw(conn, session_id); });
}

Result<CanonicalSession> group_root_session(Connection& conn, std::string_view session_id) {
  return detail::guarded([&] { return root_or_throw(conn, session_id); });
}

Result<bool> participant_is_active(Connection& conn, std::string_view session_id, std::string_view identity_id) {
  return detail::guarded([&] { return active_or_throw(conn, session_id, identity_id); });
}

// A value that is missing, blank or not a string counts as no creator, which lets creator_of fall
// back to the session row instead of comparing against an empty id.
std::optional<std::string> metadata_group_creator_identity_id(const core::json::OptionalTree& metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find("groupCreatorIdentityId");
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  std::string id = trimmed(it->get<std::string>());
  if (id.empty()) return std::nullopt;
  return id;
}

Result<std::string> group_creator_identity_id(Connection& conn, std::string_view session_id) {
  return detail::guarded([&] { return creator_or_throw(conn, session_id); });
}

Result<std::vector<std::string>> group_admin_identity_ids(Connection& conn, std::string_view session_id) {
  return detail::guarded([&] { return admins_or_throw(conn, session_id); });
}

Result<std::optional<std::string>> acting_identity(Connection& conn, const Acting& acting) {
  return detail::guarded([&] { return acting_or_throw(conn, acting); });
}

// With a cloud record its member list alone decides, and a local active row does not help. Without
// one, membership is looked up in the root session, so a person has to be active there and not
// merely in the session at hand.
Result<void> require_group_member(Connection& conn, std::string_view session_id, const Acting& acting,
                                  std::string_view action) {
  return detail::guarded([&] {
    const std::string refusal = "Only group members can " + std::string(action) + ".";
    auto actor = acting_or_throw(conn, acting);
    if (!actor) throw Sentence(refusal);
    if (auto authority = unwrap(cloud_group_authority::read(conn, session_id))) {
      if (!contains(authority->member_identity_ids, *actor)) throw Sentence(refusal);
      return;
    }
    const CanonicalSession root = root_or_throw(conn, session_id);
    if (!active_or_throw(conn, root.id, *actor)) throw Sentence(refusal);
  });
}

Result<void> require_group_admin(Connection& conn, std::string_view session_id, const Acting& acting,
                                 std::string_view action) {
  return detail::guarded([&] { require_admin_or_throw(conn, session_id, acting, action); });
}

// Asks for the creator and for admin rights too. For a local group the second test follows from
// the first, since the admin list starts with the creator. In a cloud group it matters: a creator
// who is no longer a member and is not listed as admin is refused.
Result<void> require_group_creator(Connection& conn, std::string_view session_id, const Acting& acting,
                                   std::string_view action) {
  return detail::guarded([&] {
    const std::string refusal = "Only the group creator can " + std::string(action) + ".";
    auto actor = acting_or_throw(conn, acting);
    if (!actor) throw Sentence(refusal);
    if (*actor != creator_or_throw(conn, session_id)) throw Sentence(refusal);
    if (!contains(admins_or_throw(conn, session_id), *actor)) throw Sentence(refusal);
  });
}

// The order of the tests carries the rules: the creator cannot go, not even by own choice; others
// may remove themselves without being admins; removing somebody else takes an admin. With creator
// A, admin B and person C, B may remove C or leave, but A cannot remove B before B's admin role is
// taken away.
Result<void> require_group_member_removal_permission(Connection& conn, std::string_view session_id,
                                                     const Acting& acting, std::string_view target_identity_id) {
  return detail::guarded([&] {
    const std::string target = trimmed(target_identity_id);
    if (target == creator_or_throw(conn, session_id)) {
      throw Sentence("The group creator cannot be removed from the group.");
    }
    auto actor = acting_or_throw(conn, acting);
    // This has to come before the admin tests, or ordinary members could not leave and admins
    // would be told to give up their role first.
    if (actor && *actor == target) return;
    require_admin_or_throw(conn, session_id, actor, "remove people from this group");
    if (contains(admins_or_throw(conn, session_id), target)) {
      throw Sentence("Only the group creator can change admins. Remove the admin role first.");
    }
  });
}

// Checks that the session is a group before writing and enters people with the role person. Blank
// ids are skipped without an error.
Result<void> add_session_participants_in_db(Connection& conn, std::string_view session_id,
                                            const std::vector<std::string>& identity_ids,
                                            const std::optional<std::string>& added_by_identity_id) {
  return detail::guarded([&] {
    group_or_throw(conn, session_id);
    const std::int64_t now = now_ms(conn);
    for (const auto& raw : identity_ids) {
      const std::string id = trimmed(raw);
      if (id.empty()) continue;
      unwrap(persistence::sessions::upsert_participant(conn, session_id, id, "person", added_by_identity_id, now));
    }
  });
}

// Marks the row as left and does not delete it, so the participant's history stays while queries
// for active rows pass it over. The id is compared as given, without trimming.
Result<void> remove_session_participant_in_db(Connection& conn, std::string_view session_id,
                                              std::string_view identity_id) {
  return detail::guarded([&] {
    group_or_throw(conn, session_id);
    require_active_row(conn, session_id, identity_id);
    if (identity_id == creator_or_throw(conn, session_id)) {
      throw Sentence("The group creator cannot be removed from the group.");
    }
    const auto admins = admins_or_throw(conn, session_id);
    // In a local group a sole admin is the creator, who was refused just above. This test
    // therefore counts for a cloud group whose list does not contain the creator.
    if (admins.size() == 1 && admins.front() == identity_id) throw Sentence("Group must keep at least one admin");
    auto st = conn.cached("UPDATE session_participants SET state = 'left' WHERE session_id = ?1 AND identity_id = ?2");
    st.bind(1, session_id).bind(2, identity_id);
    st.run();
  });
}

// Takes the role in any case and with blanks around it, so " Admin " is stored as admin, and
// refuses anything outside the four names. The participant must be active.
Result<void> set_session_participant_role_in_db(Connection& conn, std::string_view session_id,
                                                std::string_view identity_id, std::string_view role) {
  return detail::guarded([&] {
    group_or_throw(conn, session_id);
    std::string next = trimmed(role);
    std::transform(next.begin(), next.end(), next.begin(), [](unsigned char c) { return std::tolower(c); });
    if (next != "self" && next != "admin" && next != "person" && next != "delegate") {
      throw Sentence("Unsupported participant role");
    }
    require_active_row(conn, session_id, identity_id);
    // The creator may be given self or admin, but not person or delegate, which would take the
    // admin role from the creator's row.
    if (identity_id == creator_or_throw(conn, session_id) && next != "self" && next != "admin") {
      throw Sentence("Group creator must remain an admin");
    }
    const auto admins = admins_or_throw(conn, session_id);
    // Any role but admin is a step down here, self included, so the last admin cannot be changed
    // to something else.
    if (next != "admin" && contains(admins, identity_id) && admins.size() == 1) {
      throw Sentence("Group must keep at least one admin");
    }
    // A row with the role self keeps it whatever is asked for, and the call still succeeds.
    // admins_or_throw reads this column only for groups without a cloud record whose metadata
    // lists no admins.
    auto st = conn.cached(
        "UPDATE session_participants SET role = CASE WHEN role = 'self' THEN 'self' ELSE ?3 END "
        "WHERE session_id = ?1 AND identity_id = ?2 AND state = 'active'");
    st.bind(1, session_id).bind(2, identity_id).bind(3, next);
    st.run();
  });
}

// Replaces the whole metadata and merges nothing, so the caller has to pass in the keys that
// should survive, among them the creator, the admin list and the title revision.
Result<void> set_session_metadata_in_db(Connection& conn, std::string_view session_id, core::json::Tree metadata) {
  return detail::guarded([&] {
    group_or_throw(conn, session_id);
    auto text = unwrap(json_to_db(core::json::OptionalTree(std::move(metadata.get()))));
    auto st = conn.cached("UPDATE sessions SET metadata_json = ?2, updated_at_ms = ?3 WHERE id = ?1");
    st.bind(1, session_id).bind(2, text).bind(3, now_ms(conn));
    st.run();
  });
}

// Returns the metadata as text and writes nothing itself. Keys that have nothing to do with the
// title are carried over, and metadata that is not an object is replaced by a new one.
Result<std::string> manual_title_metadata(const CanonicalSession& session, std::int64_t at_ms,
                                          const std::optional<std::string>& account_id) {
  return detail::guarded([&] {
    json meta = session.metadata && session.metadata->is_object() ? *session.metadata : json::object();
    // A missing or fractional revision starts at 1 and a stored 4 becomes 5. The largest signed
    // 64-bit value stays where it is, as adding one would overflow.
    std::int64_t revision = 1;
    if (auto it = meta.find("sessionTitleRevision"); it != meta.end() && it->is_number_integer()) {
      std::optional<std::int64_t> previous;
      // The JSON library keeps non-negative numbers it parses as unsigned, so they are checked
      // against the signed range before the cast. One that does not fit is ignored and the
      // revision starts at 1 again.
      if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          previous = static_cast<std::int64_t>(u);
        }
      } else {
        previous = it->get<std::int64_t>();
      }
      if (previous) revision = *previous == std::numeric_limits<std::int64_t>::max() ? *previous : *previous + 1;
    }
    meta["titleSource"] = "manual";
    meta["sessionTitleSource"] = "manual";
    meta["sessionTitleRevision"] = revision;
    meta["sessionTitlePolicyVersion"] = 1;
    meta["sessionTitleUpdatedAtMs"] = at_ms;
    const std::string account = account_id ? trimmed(*account_id) : std::string();
    // Only an id with this prefix is recorded. Otherwise the key is removed, so a rename without
    // an account is not credited to whoever renamed the session before.
    if (account.starts_with("acct_")) {
      meta["sessionTitleUpdatedByAccountId"] = account;
    } else {
      meta.erase("sessionTitleUpdatedByAccountId");
    }
    // Invalid UTF-8 in the metadata is written as the replacement character; with the default
    // handler dump would throw and the rename would fail.
    return meta.dump(-1, ' ', false, json::error_handler_t::replace);
  });
}

// Works on sessions of any kind and passes no account, which clears a previously recorded one. The
// title is trimmed, and a blank one is refused before the database is read.
Result<void> rename_any_session_title_in_db(Connection& conn, std::string_view session_id, std::string_view title) {
  return detail::guarded([&] {
    const std::string clean = trimmed(title);
    if (clean.empty()) throw Sentence("Session title is required");
    auto session = unwrap(persistence::sessions::select_session(conn, session_id));
    if (!session) throw Sentence("Session not found");
    write_title(conn, *session, clean, std::nullopt);
  });
}

// Unlike the function above, it insists on a group and hands on the account to be noted in the
// metadata. It does not check the actor's rights.
Result<void> rename_session_in_db_with_actor_account(Connection& conn, std::string_view session_id,
                                                     std::string_view title,
                                                     const std::optional<std::string>& account_id) {
  return detail::guarded([&] {
    const std::string clean = trimmed(title);
    if (clean.empty()) throw Sentence("Group name is required");
    write_title(conn, group_or_throw(conn, session_id), clean, account_id);
  });
}

}  // namespace tamsu::desktop::canonical_sessions::group_participants

/*
 * Changes the membership, roles, title and metadata of group sessions. Each entry point opens the
 * store, has `group_participants` check what the acting identity may do, writes only if that
 * passes, and then reloads the full state. Adding members by the fast path differs: it covers
 * several sessions in one immediate transaction and answers with just the sessions, participants
 * and join notices involved. Functions taking a `Connection` work on the caller's connection, so
 * the caller decides on the transaction around them. Inner helpers throw a `Sentence`, and
 * `guarded` or the transaction wrapper turns it into a failed `Result`.
 */
#include "tamsu/desktop/canonical_sessions/commands/groups.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "canonical_sessions/immediate_transaction.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/group_participants.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/identities.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::commands::groups {

using session::sqlite::Connection;
namespace rules = group_participants;

namespace {

template <class Body>
Result<CanonicalSessionState> on_store(Body&& body) {
  // The connection belongs to this local and lasts until the body returns. Bodies may capture the
  // request by reference, since they run before this function ends.
  auto conn = open_db();
  if (!conn.ok()) return Failure{conn.error()};
  return body(conn->get());
}

}  // namespace

Result<std::vector<CanonicalSessionParticipant>> select_session_participants(Connection& conn,
                                                                             std::string_view session_id) {
  try {
    // The identity id breaks ties between participants added in the same millisecond, so the order
    // is the same on each call. The column list and the row reader below come from the same place
    // and must stay in step.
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
  // The membership check comes before any write, so a refused inviter leaves the session
  // unchanged.
  if (auto checked = rules::require_group_member(conn, request.session_id, given, "invite people to this group");
      !checked.ok()) {
    return Failure{checked.error()};
  }
  // A blank inviter is the identity the check acted as.
  std::optional<std::string> added_by = request.added_by_identity_id;
  if (core::text::is_blank(request.added_by_identity_id)) {
    // Resolving through `acting_identity` keeps the recorded inviter equal to the identity that
    // passed the check; storing the blank value would lose who acted.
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
  // The check is given both the remover and the person being removed, so it can judge the pair and
  // not just the remover's standing.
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
  // Changing roles requires the group's creator; the admin check used for renaming is not enough
  // here.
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

// Renaming and metadata -------------------------------------------------------

namespace {

using canonical_sessions::detail::Sentence;
using canonical_sessions::detail::unwrap;
using nlohmann::json;

std::string trimmed(std::string_view text) { return std::string(core::text::trim(text)); }

// The requester's cloud account: its human id (else its source identity id)
// when that is an "acct_" id.
std::optional<std::string> acting_account(Connection& conn, const std::optional<std::string>& requester) {
  // Gives no account for a missing or blank requester, an unknown identity, or an id without the
  // "acct_" prefix. None of these is an error, and the rename goes ahead without an actor account.
  if (!requester || core::text::is_blank(*requester)) return std::nullopt;
  auto identity = unwrap(persistence::identities::select_identity(conn, trimmed(*requester)));
  if (!identity) return std::nullopt;
  // The choice depends on whether a human id is present, not on whether it suits. With human id
  // "h1" and source id "acct_9" the result is empty, because the second field is consulted only
  // when the first is absent.
  const auto& field = identity->human_id ? identity->human_id : identity->bridge_node_id;
  if (!field) return std::nullopt;
  std::string account = trimmed(*field);
  if (!account.starts_with("acct_")) return std::nullopt;
  return account;
}

// The caller supplies the sentence for a missing session, so each command keeps its own wording. A
// database error is thrown by `unwrap` before that check.
CanonicalSession session_or_throw(Connection& conn, std::string_view session_id, const char* missing) {
  auto session = unwrap(persistence::sessions::select_session(conn, session_id));
  if (!session) throw Sentence(missing);
  return std::move(*session);
}

}  // namespace

Result<CanonicalSessionState> desktop_canonical_rename_session(RenameCanonicalSessionRequest request) {
  return on_store([&](Connection& conn) -> Result<CanonicalSessionState> {
    auto renamed = canonical_sessions::detail::guarded([&] {
      // The session is loaded first because its kind decides the path: a group needs an admin and
      // records the actor's account, while any other kind takes just the new title.
      const auto session = session_or_throw(conn, request.session_id, "Session not found");
      if (session.kind == "group") {
        unwrap(rules::require_group_admin(conn, request.session_id, request.requested_by_identity_id,
                                          "rename this group"));
        const auto account = acting_account(conn, request.requested_by_identity_id);
        unwrap(rules::rename_session_in_db_with_actor_account(conn, request.session_id, request.title, account));
      } else {
        unwrap(rules::rename_any_session_title_in_db(conn, request.session_id, request.title));
      }
    });
    // The state is loaded only after the guarded part succeeds, so a refused rename reports its
    // own error.
    if (!renamed.ok()) return Failure{renamed.error()};
    return catalog::full_state::load_state_from_db(conn);
  });
}

// Reduces metadata to the parts that decide who controls the group, in a normal form for
// comparison. Missing metadata, or metadata that isn't an object, gives the default signature.
// Admins ["b ", "a", "b"] and ["a", "b"] produce the same list, so reordering or padding alone
// doesn't count as a change of authority.
GroupAuthoritySignature group_authority_metadata_signature(const core::json::OptionalTree& metadata) {
  GroupAuthoritySignature out;
  if (!metadata || !metadata->is_object()) return out;
  const json& meta = *metadata;
  if (auto it = meta.find("groupCreatorIdentityId"); it != meta.end() && it->is_string()) {
    out.creator_identity_id = trimmed(it->get_ref<const std::string&>());
  }
  if (auto it = meta.find("adminIdentityIds"); it != meta.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_string()) continue;
      std::string id = trimmed(item.get_ref<const std::string&>());
      if (!id.empty()) out.admin_identity_ids.push_back(std::move(id));
    }
    // Sorting has to come first, since `std::unique` removes only neighbouring duplicates.
    std::sort(out.admin_identity_ids.begin(), out.admin_identity_ids.end());
    out.admin_identity_ids.erase(std::unique(out.admin_identity_ids.begin(), out.admin_identity_ids.end()),
                                 out.admin_identity_ids.end());
  }
  if (auto it = meta.find("groupAdminUpdatedAtMs"); it != meta.end()) {
    // The unsigned case is tested first because the library's `is_number_integer` is also true for
    // unsigned values. A number above the signed 64-bit maximum is left out instead of wrapping to
    // a negative time, and so is a fractional number.
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.admin_updated_at_ms = static_cast<std::int64_t>(u);
      }
    } else if (it->is_number_integer()) {
      out.admin_updated_at_ms = it->get<std::int64_t>();
    }
  }
  return out;
}

Result<CanonicalSessionState> desktop_canonical_update_session_metadata(UpdateCanonicalSessionMetadataRequest request) {
  return on_store([&](Connection& conn) -> Result<CanonicalSessionState> {
    auto updated = canonical_sessions::detail::guarded([&] {
      const auto session = session_or_throw(conn, request.session_id, "Group session not found");
      // Comparing signatures picks the permission: a difference in the authority fields needs the
      // creator, anything else needs an admin. Metadata that leaves out an existing admin list
      // counts as a difference, because the incoming tree is compared as a whole.
      const auto before = group_authority_metadata_signature(session.metadata);
      const auto after = group_authority_metadata_signature(core::json::OptionalTree(request.metadata.get()));
      if (before != after) {
        unwrap(rules::require_group_creator(conn, request.session_id, request.requested_by_identity_id,
                                            "change group admins"));
      } else {
        unwrap(rules::require_group_admin(conn, request.session_id, request.requested_by_identity_id,
                                          "change this group"));
      }
      // The metadata is moved only here; the signature above had to be taken from it while it was
      // still intact.
      unwrap(rules::set_session_metadata_in_db(conn, request.session_id, std::move(request.metadata)));
    });
    if (!updated.ok()) return Failure{updated.error()};
    return catalog::full_state::load_state_from_db(conn);
  });
}

// Adding members -------------------------------------------------------------

namespace {

constexpr std::size_t kJoinEventIdMaxBytes = 80;

// The id becomes a part of a colon-separated message id, and the permitted characters leave out
// the colon, so the parts stay distinct. The length is in bytes: 80 pass and 81 fail. Plain range
// tests keep the result independent of the locale.
bool valid_join_event_id(std::string_view id) {
  if (id.empty() || id.size() > kJoinEventIdMaxBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The existing string entries, then the added ones: trimmed, blanks dropped, each text once.
json merged_list(const json& meta, const char* key, const std::vector<std::string>& added) {
  // With ["a", " b"] stored and "b", "c" and "" added, the result is ["a", "b", "c"]. Stored
  // entries come first, so their order is kept. A stored value that is not an array is treated as
  // an empty list.
  std::vector<std::string> all;
  if (auto it = meta.find(key); it != meta.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) all.push_back(item.get<std::string>());
    }
  }
  all.insert(all.end(), added.begin(), added.end());
  json out = json::array();
  std::set<std::string> seen;
  for (const auto& entry : all) {
    std::string clean = trimmed(entry);
    // `insert` copies the text into the set before it is moved into the output, so the order of
    // these two steps matters.
    if (!clean.empty() && seen.insert(clean).second) out.push_back(std::move(clean));
  }
  return out;
}

// A missing or blank name becomes "Someone", so a notice never has a gap in its sentence. A failed
// lookup still throws.
std::string display_name_or_someone(Connection& conn, std::string_view identity_id) {
  auto name = unwrap(identity_display_name(conn, identity_id));
  if (!name) return "Someone";
  std::string clean = trimmed(*name);
  return clean.empty() ? "Someone" : clean;
}

// A join event after trimming and checking. The display name stays empty at first and is filled in
// only once the inviter has passed the membership checks.
struct JoinEvent {
  std::string event_id;
  std::string member_identity_id;
  std::string member_display_name;
  std::int64_t created_at_ms = 0;
};

AppendCanonicalMessageRequest join_notice(const std::string& session_id, const std::string& inviter,
                                          const std::string& inviter_name, const JoinEvent& event) {
  // The id is built from the event and the session, so event "e1" gives
  // "msg:group-member-join:e1:s1" in one session and "msg:group-member-join:e1:s2" in another.
  // Repeating the same request produces the same ids.
  const std::string id = fmt::format("msg:group-member-join:{}:{}", event.event_id, session_id);
  AppendCanonicalMessageRequest notice;
  notice.id = id;
  notice.session_id = session_id;
  notice.sender_identity_id = inviter;
  notice.sender_role = "system";
  notice.message_kind = "status";
  notice.content_text = fmt::format("{} joined the group, invited by {}.", event.member_display_name, inviter_name);
  // The structured content holds the same names as the sentence along with the ids, so a reader
  // can find the people without parsing the text. The names are those at the time of joining and
  // don't follow later changes.
  notice.content = json{{"kind", "group-member-joined"},
                        {"eventId", event.event_id},
                        {"memberIdentityId", event.member_identity_id},
                        {"memberDisplayName", event.member_display_name},
                        {"invitedByIdentityId", inviter},
                        {"invitedByDisplayName", inviter_name}};
  notice.created_at_ms = event.created_at_ms;
  notice.status = "complete";
  notice.source_transport = "group-member-join";
  notice.source_event_id = id;
  return notice;
}

// Works in four stages: clean the input, check the inviter in every session, write, then read back
// the result. Each problem throws, so this has to run inside `guarded` or a transaction; only a
// transaction can undo writes made for earlier sessions.
CanonicalGroupMembershipDelta add_members_or_throw(Connection& conn, AddCanonicalGroupMembersRequest request) {
  const std::string inviter = trimmed(request.added_by_identity_id);
  if (inviter.empty()) throw Sentence("Group member inviter is required");

  std::vector<CanonicalGroupMembershipUpdate> updates;
  {
    std::set<std::string> seen;
    for (auto& update : request.sessions) {
      update.session_id = trimmed(update.session_id);
      // The first update for a session wins, and the contacts and names of a later one for the
      // same session are dropped, not merged. Blank session ids are skipped, and it is an error
      // only if none remain.
      if (update.session_id.empty() || !seen.insert(update.session_id).second) continue;
      updates.push_back(std::move(update));
    }
  }
  if (updates.empty()) throw Sentence("At least one group session is required");

  std::vector<std::string> members;
  {
    std::set<std::string> seen;
    for (const auto& id : request.identity_ids) {
      std::string clean = trimmed(id);
      if (!clean.empty() && seen.insert(clean).second) members.push_back(std::move(clean));
    }
  }
  if (members.empty()) throw Sentence("At least one group member is required");

  std::vector<JoinEvent> events;
  {
    std::set<std::string> seen;
    for (const auto& given : request.join_events) {
      JoinEvent event{trimmed(given.event_id), trimmed(given.member_identity_id), {}, given.created_at_ms};
      if (!valid_join_event_id(event.event_id)) throw Sentence("Group member join event id is invalid");
      // The event's member must be among the people invited in this request, compared after
      // trimming. An event for someone else fails the whole request.
      if (std::find(members.begin(), members.end(), event.member_identity_id) == members.end()) {
        throw Sentence("Group member join event does not match an invited member");
      }
      // Repeated event ids keep the first event. Both checks above have run by then, so an invalid
      // repeat still fails.
      if (seen.insert(event.event_id).second) events.push_back(std::move(event));
    }
  }

  // Every session is checked before the first write, so a missing membership in the last one is
  // found before the earlier ones are touched.
  for (const auto& update : updates) {
    unwrap(rules::require_group_member(conn, update.session_id, inviter, "invite people to this group"));
  }
  const std::string inviter_name = display_name_or_someone(conn, inviter);
  // Names are looked up once and reused for all sessions, so each notice about an event shows the
  // same name.
  for (auto& event : events) event.member_display_name = display_name_or_someone(conn, event.member_identity_id);

  CanonicalGroupMembershipDelta delta;
  // Each event is announced in each session, so 2 sessions and 3 events add 6 messages. All the
  // members are added to every session, whether or not an event mentions them.
  for (const auto& update : updates) {
    unwrap(rules::add_session_participants_in_db(conn, update.session_id, members, inviter));
    // The merge reads the session's stored metadata itself, so it must run before the call that
    // replaces it.
    auto metadata = unwrap(merge_group_membership_metadata(conn, update));
    unwrap(rules::set_session_metadata_in_db(conn, update.session_id, std::move(metadata)));
    for (const auto& event : events) {
      delta.messages.push_back(unwrap(persistence::messages::append_message_in_db(
          conn, join_notice(update.session_id, inviter, inviter_name, event))));
    }
  }
  // A separate pass after all the writes, so the returned rows include the new participants,
  // metadata and any effect of the notices. Participants of all sessions go into one flat list, in
  // the order of the sessions.
  for (const auto& update : updates) {
    auto session = unwrap(persistence::sessions::select_session(conn, update.session_id));
    if (!session) throw Sentence("Group session not found after member update");
    delta.sessions.push_back(std::move(*session));
    auto participants = unwrap(select_session_participants(conn, update.session_id));
    std::move(participants.begin(), participants.end(), std::back_inserter(delta.participants));
  }
  return delta;
}

}  // namespace

// Computes the merged metadata and returns it without writing; the caller must store it. A missing
// session or one that isn't a group is a failure.
Result<core::json::Tree> merge_group_membership_metadata(Connection& conn,
                                                         const CanonicalGroupMembershipUpdate& update) {
  return canonical_sessions::detail::guarded([&]() -> core::json::Tree {
    auto session = session_or_throw(conn, update.session_id, "Group session not found");
    if (session.kind != "group") throw Sentence("Session is not a group");
    // Works on a copy, so keys not handled here are carried over. Metadata that isn't an object
    // starts again as an empty one.
    json meta = session.metadata && session.metadata->is_object() ? *session.metadata : json::object();

    // The pointer refers into `meta`, so it may be used only until `meta` is changed; the chosen
    // id is copied out before the assignments below.
    auto text_member = [&](const char* key) -> const json* {
      auto it = meta.find(key);
      return it != meta.end() && it->is_string() ? &*it : nullptr;
    };
    std::string space;
    // A usable stored `groupSpaceId` wins over the update, so adding members can't move a group to
    // another space. If that key is absent or not a string, a non-blank `groupId` is next, and
    // then the update's id. With only `groupId` "g1" stored and "g2" in the update, the result is
    // "g1".
    if (const json* given = text_member("groupSpaceId")) {
      // A blank id here passes over `groupId` to the update's.
      if (!core::text::is_blank(given->get_ref<const std::string&>()))
        space = given->get<std::string>();
      else
        space = update.group_space_id;
    } else if (const json* legacy = text_member("groupId");
               legacy && !core::text::is_blank(legacy->get_ref<const std::string&>())) {
      space = legacy->get<std::string>();
    } else {
      space = update.group_space_id;
    }
    space = trimmed(space);
    if (space.empty()) throw Sentence("Group space id is required");
    // Both keys get the same trimmed id, so readers of either one agree afterwards even if only
    // one was stored before.
    meta["groupId"] = space;
    meta["groupSpaceId"] = space;
    meta["initialContactIds"] = merged_list(meta, "initialContactIds", update.added_contact_ids);
    meta["initialParticipantNames"] = merged_list(meta, "initialParticipantNames", update.added_participant_names);
    return core::json::Tree(std::move(meta));
  });
}

// Opens no transaction of its own, so a caller that needs all sessions changed or none must
// already hold one on this connection.
Result<CanonicalGroupMembershipDelta> add_canonical_group_members_in_db(Connection& conn,
                                                                        AddCanonicalGroupMembersRequest request) {
  return canonical_sessions::detail::guarded([&] { return add_members_or_throw(conn, std::move(request)); });
}

Result<CanonicalGroupMembershipDelta> desktop_canonical_add_group_members_fast(
    AddCanonicalGroupMembersRequest request) {
  auto conn = open_db();
  if (!conn.ok()) return Failure{conn.error()};
  // The transaction spans all sessions and the final read, so the delta describes exactly what
  // this call wrote. The request is moved into the body, which can therefore run only once.
  return canonical_sessions::detail::in_immediate_transaction(
      conn->get(), [&] { return add_members_or_throw(conn->get(), std::move(request)); });
}

}  // namespace tamsu::desktop::canonical_sessions::commands::groups

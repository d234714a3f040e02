/*
 * Opens chat sessions and keeps their participant rows in SQLite. Opening works out the id, title
 * and metadata, lets a group's shared cloud title replace the proposed one, and passes both
 * through the title policy before comparing with the stored session. The session row is written
 * only when something differs, but the participants are brought up to date each time. Roles depend
 * on that order: a 'self' role survives later upserts, so a group needs a last sweep that leaves
 * the local person as its one 'self'.
 */
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/cloud_group_authority.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/title_policy.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::sessions {

using nlohmann::json;
using session::sqlite::Connection;
namespace rows = commands::catalog::rows;

namespace {

// Reads the row and then passes it through project_session, so what callers get is the projected
// session and not the bare columns. The comparison in open_or_create_session_in_db works on that
// projected form too.
std::optional<CanonicalSession> select_or_throw(Connection& conn, std::string_view session_id) {
  std::optional<CanonicalSession> session;
  {
    auto st = conn.cached("SELECT " + std::string(rows::kSessionColumns) + " FROM sessions WHERE id = ?1");
    st.bind(1, session_id);
    if (!st.step()) return std::nullopt;
    session = rows::canonical_session_from_row(st);
  }
  // Placed after the block so that the select statement is out of scope before the projection uses
  // the same connection.
  detail::unwrap(cloud_group_authority::project_session(conn, *session));
  return session;
}

// Adds a participant or makes an existing one active again. On a repeat, who added them and when
// stay as first stored, and the WHERE clause skips the write if neither role nor state would
// change.
void upsert_participant_or_throw(Connection& conn, std::string_view session_id, std::string_view identity_id,
                                 std::string_view role, const std::optional<std::string>& added_by,
                                 std::int64_t added_at_ms) {
  // A stored 'self' outranks the new role: 'self' followed by 'person' stays 'self', while
  // 'person' followed by 'admin' becomes 'admin'. Taking 'self' away needs
  // enforce_only_local_group_self.
  auto st = conn.cached(R"sql(
    INSERT INTO session_participants (session_id, identity_id, role, state, added_by_identity_id, added_at_ms,
      metadata_json)
    VALUES (?1, ?2, ?3, 'active', ?4, ?5, NULL)
    ON CONFLICT(session_id, identity_id) DO UPDATE SET
      role = CASE WHEN session_participants.role = 'self' THEN 'self' ELSE excluded.role END,
      state = 'active'
    WHERE session_participants.state <> 'active'
      OR session_participants.role <> CASE WHEN session_participants.role = 'self' THEN 'self' ELSE excluded.role END
  )sql");
  st.bind(1, session_id).bind(2, identity_id).bind(3, role).bind(4, added_by).bind(5, added_at_ms);
  st.run();
}

// Only reads the profile. A missing row and a missing identity give the same empty answer, and
// callers then treat the local person as unknown.
std::optional<std::string> local_self_or_throw(Connection& conn) {
  auto st = conn.cached("SELECT human_identity_id FROM local_profile LIMIT 1");
  if (!st.step()) return std::nullopt;
  return clean_optional(st.optional_text(0));
}

// The shared title of the group's cloud conversation, laid into the proposal.
// A cached snapshot that does not parse is no conversation of the group, so
// it cannot keep the session from opening.
void adopt_shared_title(Connection& conn, const std::string& session_id, std::string& title, OptionalTree& metadata) {
  // CASE makes SQLite check json_valid before it extracts the kind; extracting from a malformed
  // snapshot would fail the whole query. Of several group conversations for the session, the most
  // recently updated one supplies the title.
  auto st = conn.cached(R"sql(
    SELECT json_extract(snapshot_json, '$.shared_title'), version, updated_at_ms FROM chat_sync_conversations
    WHERE client_session_id = ?1
      AND CASE WHEN json_valid(snapshot_json) THEN json_extract(snapshot_json, '$.kind') = 'group' ELSE 0 END
    ORDER BY updated_at_ms DESC
    LIMIT 1
  )sql");
  st.bind(1, session_id);
  // With no conversation or no shared title, the proposed title and metadata stay exactly as they
  // came in.
  if (!st.step() || st.is_null(0)) return;
  // A shared title that is not text is no title.
  std::optional<std::string> shared;
  try {
    shared = clean_optional(st.text(0));
  } catch (const session::sqlite::Error&) {
    return;
  }
  if (!shared) return;
  const std::int64_t version = st.integer(1);
  const std::int64_t updated = st.integer(2);
  // Set before the metadata is examined, so the shared title is adopted even when the metadata is,
  // say, an array that cannot take the keys below.
  title = *shared;
  // Absent or null metadata becomes an empty object to hold the title keys. Any other value that
  // is not an object is left untouched.
  if (!metadata || metadata->is_null()) metadata = json::object();
  if (!metadata->is_object()) return;
  (*metadata)["sessionTitleSource"] = "manual";
  (*metadata)["sessionTitleRevision"] = version;
  (*metadata)["sessionTitlePolicyVersion"] = 1;
  (*metadata)["sessionTitleUpdatedAtMs"] = updated;
  // The query reads no account for the title, so a value carried in by the request could name
  // someone unrelated to this revision.
  metadata->erase("sessionTitleUpdatedByAccountId");
}

}  // namespace

Result<std::optional<CanonicalSession>> select_session(Connection& conn, std::string_view session_id) {
  return detail::guarded([&] { return select_or_throw(conn, session_id); });
}

Result<void> upsert_participant(Connection& conn, std::string_view session_id, std::string_view identity_id,
                                std::string_view role, const std::optional<std::string>& added_by_identity_id,
                                std::int64_t added_at_ms) {
  return detail::guarded(
      [&] { upsert_participant_or_throw(conn, session_id, identity_id, role, added_by_identity_id, added_at_ms); });
}

// Turns every other 'self' in the session into 'person', whatever its state. It is the counterpart
// of the upsert, which does not lower a 'self'.
Result<void> enforce_only_local_group_self(Connection& conn, std::string_view session_id,
                                           std::string_view identity_id) {
  return detail::guarded([&] {
    auto st = conn.cached(
        "UPDATE session_participants SET role = 'person' WHERE session_id = ?1 AND role = 'self' AND identity_id <> "
        "?2");
    st.bind(1, session_id).bind(2, identity_id);
    st.run();
  });
}

Result<std::optional<std::string>> local_profile_self_identity_id(Connection& conn) {
  return detail::guarded([&] { return local_self_or_throw(conn); });
}

// Creates the session or brings the stored one in line with the request, then returns it freshly
// read. The session row, the participants and the role sweep are separate statements and no
// transaction is opened here, so a caller that needs all or nothing must hold one. Participants no
// longer listed are not removed.
Result<CanonicalSession> open_or_create_session_in_db(Connection& conn, OpenCanonicalSessionRequest request) {
  return detail::guarded([&] {
    const std::string kind = detail::unwrap(validate_session_kind(request.kind));
    // The fallback id and the default title are both worked out from the request, so they must
    // come before its metadata is moved away.
    const std::string id = clean_optional(request.id).value_or(stable_session_id(request));
    std::string title = detail::unwrap(default_session_title(conn, request));
    OptionalTree metadata = std::move(request.metadata);
    const bool group = kind == "group";
    // Done before the title policy runs, so the policy weighs the shared title as the proposal.
    if (group) adopt_shared_title(conn, id, title, metadata);

    const auto existing = select_or_throw(conn, id);
    // Title and metadata are moved into this call; from here on only the decided values may be
    // used.
    auto decided = title_policy::reconcile_session_title_metadata(existing ? &*existing : nullptr, kind,
                                                                  std::move(title), std::move(metadata), conn.clock());
    CanonicalSession next;
    next.kind = kind;
    next.title = std::move(decided.title);
    next.status = validate_status(request.status, "active");
    next.created_by_identity_id = request.created_by_identity_id;
    next.primary_identity_id = clean_optional(request.primary_identity_id);
    next.project_id = clean_optional(request.project_id);
    next.project_name = clean_optional(request.project_name);
    next.relationship_identity_id = clean_optional(request.relationship_identity_id);
    next.metadata = std::move(decided.metadata);
    const auto metadata_json = detail::unwrap(json_to_db(next.metadata));
    const std::int64_t now = now_ms(conn);

    // Reopening a session with the same values skips the write, so updated_at_ms does not move
    // just because someone opened it.
    const bool unchanged =
        existing && existing->kind == next.kind && existing->title == next.title && existing->status == next.status &&
        existing->created_by_identity_id == next.created_by_identity_id &&
        existing->primary_identity_id == next.primary_identity_id && existing->project_id == next.project_id &&
        existing->project_name == next.project_name &&
        existing->relationship_identity_id == next.relationship_identity_id && existing->metadata == next.metadata;
    if (!unchanged) {
      // On conflict the creation time and last message time are missing from the SET list and so
      // keep their stored values. A new session starts with no last message time.
      auto st = conn.cached(R"sql(
        INSERT INTO sessions (id, kind, title, status, created_by_identity_id, primary_identity_id, project_id,
          project_name, relationship_identity_id, metadata_json, created_at_ms, updated_at_ms, last_message_at_ms)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, NULL)
        ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, title = excluded.title, status = excluded.status,
          created_by_identity_id = excluded.created_by_identity_id,
          primary_identity_id = excluded.primary_identity_id, project_id = excluded.project_id,
          project_name = excluded.project_name, relationship_identity_id = excluded.relationship_identity_id,
          metadata_json = excluded.metadata_json, updated_at_ms = excluded.updated_at_ms
      )sql");
      st.bind(1, id).bind(2, next.kind).bind(3, next.title).bind(4, next.status).bind(5, next.created_by_identity_id);
      st.bind(6, next.primary_identity_id).bind(7, next.project_id).bind(8, next.project_name);
      st.bind(9, next.relationship_identity_id).bind(10, metadata_json).bind(11, now);
      st.run();
    }

    std::optional<std::string> local_self;
    // The creator is 'self' unless this is a group and the local person is known to be someone
    // else. If the local person is "h1" and "h2" created the group, "h2" becomes 'admin' and "h1",
    // when listed, becomes 'self'. With no known local person the creator stays 'self'.
    std::string creator_role = "self";
    if (group) {
      local_self = local_self_or_throw(conn);
      if (local_self && *local_self != request.created_by_identity_id) creator_role = "admin";
    }
    const std::optional<std::string> creator = request.created_by_identity_id;
    upsert_participant_or_throw(conn, id, request.created_by_identity_id, creator_role, creator, now);
    for (const auto& listed : request.participant_identity_ids) {
      std::string member(core::text::trim(listed));
      // The creator already has a role from the step above; handling it again here could turn an
      // 'admin' into a 'person'.
      if (member.empty() || member == request.created_by_identity_id) continue;
      // Outside groups every listed member is a 'delegate'. In a group only the local person is
      // 'self'.
      std::string role = group ? (local_self && member == *local_self ? "self" : "person") : "delegate";
      upsert_participant_or_throw(conn, id, member, role, creator, now);
    }
    // Must follow the upserts, because a 'self' stored by an earlier opening would have survived
    // them. It is skipped when the local person is unknown, as there would be nobody to keep.
    if (group && local_self) detail::unwrap(enforce_only_local_group_self(conn, id, *local_self));

    // Read again so that the result carries the stored times and the projection, neither of which
    // is in the values built above.
    auto saved = select_or_throw(conn, id);
    if (!saved) throw detail::Sentence("Unable to save canonical session");
    return std::move(*saved);
  });
}

}  // namespace tamsu::desktop::canonical_sessions::persistence::sessions

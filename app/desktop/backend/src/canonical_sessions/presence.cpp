/*
 * Keeps presence rows and read positions, and answers whether a session is a group chat. Marking a
 * session read first settles whose position is meant and which message is the target, then leaves
 * the rules about moving forward to one SQL update that also returns the new position. Bad input,
 * such as a missing session or an unreadable message, is an error, while having no reader or
 * nothing to update is an empty result.
 */
#include "tamsu/desktop/canonical_sessions/presence.hpp"

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/message_visibility.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::presence {

using detail::unwrap;
using session::sqlite::Connection;
namespace rows = commands::catalog::rows;

namespace {

// Picks the participant whose read position will move. An identity given by the caller, or else
// the local profile's, counts only if it has the 'self' role in this session; otherwise the most
// recently added 'self' is used.
std::optional<std::string> reader_identity(Connection& conn, const std::string& session_id,
                                           const MarkCanonicalSessionReadRequest& request) {
  std::optional<std::string> candidate = clean_optional(request.identity_id);
  // The profile is consulted only when the request names nobody, so a named identity costs no
  // profile lookup.
  if (!candidate) candidate = clean_optional(unwrap(ensure_local_profile(conn)).human_identity_id);
  if (candidate) {
    auto st = conn.cached(
        "SELECT EXISTS(SELECT 1 FROM session_participants WHERE session_id = ?1 AND identity_id = ?2 AND role = "
        "'self')");
    st.bind(1, session_id).bind(2, *candidate);
    // A candidate that fails this test is not an error; the search goes on to the session's own
    // 'self' row.
    if (st.step() && st.integer(0) != 0) return candidate;
  }
  auto st = conn.cached(
      "SELECT identity_id FROM session_participants WHERE session_id = ?1 AND role = 'self' "
      "ORDER BY added_at_ms DESC LIMIT 1");
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

}  // namespace

// Each identity has one presence row, and an update replaces all of it. Leaving out the session,
// detail or expiry clears the earlier value instead of keeping it.
Result<CanonicalPresence> update_presence_in_db(Connection& conn, UpdateCanonicalPresenceRequest request) {
  return detail::guarded([&] {
    const std::int64_t now = now_ms(conn);
    {
      auto st = conn.cached(R"sql(
        INSERT INTO presence (identity_id, status, session_id, detail, updated_at_ms, expires_at_ms)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6)
        ON CONFLICT(identity_id) DO UPDATE SET status = excluded.status, session_id = excluded.session_id,
          detail = excluded.detail, updated_at_ms = excluded.updated_at_ms, expires_at_ms = excluded.expires_at_ms
      )sql");
      st.bind(1, request.identity_id).bind(2, validate_status(request.status, "offline"));
      st.bind(3, clean_optional(request.session_id)).bind(4, clean_optional(request.detail)).bind(5, now);
      if (request.expires_at_ms) {
        st.bind(6, *request.expires_at_ms);
      } else {
        // NULL also wipes an expiry that an earlier update had set.
        st.bind(6, std::nullopt);
      }
      st.run();
    }
    auto st = conn.cached("SELECT " + std::string(rows::kPresenceColumns) + " FROM presence WHERE identity_id = ?1");
    st.bind(1, request.identity_id);
    if (!st.step()) throw detail::Sentence("Unable to save presence");
    return rows::canonical_presence_from_row(st);
  });
}

// Moves the reader's position to the given message, or to the latest readable one, and reports
// where it ended up. The result can show an older request's target being passed over, so callers
// should use the returned position and not the one they sent.
Result<std::optional<CanonicalReadCursorDelta>> mark_session_read_in_db(Connection& conn,
                                                                        MarkCanonicalSessionReadRequest request) {
  return detail::guarded([&]() -> std::optional<CanonicalReadCursorDelta> {
    const std::string session_id(core::text::trim(request.session_id));
    if (session_id.empty()) throw detail::Sentence("Session id is required");
    if (!unwrap(persistence::sessions::select_session(conn, session_id))) throw detail::Sentence("Session not found");
    const auto reader = reader_identity(conn, session_id, request);
    // A session with no 'self' participant has no position to move, which is not treated as a
    // failure.
    if (!reader) return std::nullopt;
    const auto latest = unwrap(latest_readable_session_message_id(conn, session_id));
    std::optional<std::string> target = clean_optional(request.message_id);
    // Still empty if the session has no readable message. The update then raises the seen time and
    // leaves the cursor alone.
    if (!target) target = latest;
    // The seen time only rises and the cursor only moves to an equal or later
    // message; a target that is not readable here updates nothing.
    auto st = conn.cached(R"sql(
      UPDATE session_participants SET
        last_seen_at_ms = MAX(COALESCE(last_seen_at_ms, 0), ?4),
        last_read_message_id = CASE
          WHEN ?3 IS NULL THEN last_read_message_id
          WHEN (SELECT c.sequence_num FROM session_messages c
                WHERE c.id = session_participants.last_read_message_id AND c.session_id = ?1) IS NULL THEN ?3
          WHEN (SELECT t.sequence_num FROM session_messages t WHERE t.id = ?3 AND t.session_id = ?1)
               >= (SELECT c.sequence_num FROM session_messages c
                   WHERE c.id = session_participants.last_read_message_id AND c.session_id = ?1) THEN ?3
          ELSE last_read_message_id
        END
      WHERE session_id = ?1 AND identity_id = ?2 AND role = 'self'
        AND (?3 IS NULL OR EXISTS(
          SELECT 1 FROM session_messages r WHERE r.id = ?3 AND r.session_id = ?1
            AND COALESCE(r.source_transport, '') <> 'canonical-fork-snapshot'
            AND LOWER(TRIM(r.status, char(9, 10, 11, 12, 13, 32))) NOT IN ('sending', 'processing')))
      RETURNING last_seen_at_ms, last_read_message_id,
        (SELECT n.sequence_num FROM session_messages n WHERE n.id = last_read_message_id AND n.session_id = ?1)
    )sql");
    // With the cursor at number 5, a target at 3 raises only the seen time, while a target at 5 or
    // 8 becomes the cursor. If the cursor's message is no longer in the session, the target is
    // taken whatever its number. Status is trimmed and lowercased before the test, so " Sending"
    // still counts as unfinished.
    st.bind(1, session_id).bind(2, *reader).bind(3, target).bind(4, now_ms(conn));
    if (!st.step()) {
      // The reader's row was found just before, so when a target is set and no row comes back, the
      // readability condition is what turned it down.
      if (target) throw detail::Sentence("Message is not readable in this session");
      return std::nullopt;
    }
    // RETURNING gives the values after the update. Message id and sequence number are optional
    // because a reader may have no cursor yet.
    CanonicalReadCursorDelta delta{session_id, *reader, st.integer(0), st.optional_text(1), st.optional_integer(2)};
    // Steps the statement to its end. SQLite finishes a statement with RETURNING only once its
    // rows are used up, and the values needed are already copied.
    while (st.step()) {
    }
    return delta;
  });
}

// Checks for a blank id before opening the database, so such a call costs no connection. The real
// test is in the overload below.
Result<bool> canonical_session_is_group_chat(std::string_view session_id) {
  if (core::text::trim(session_id).empty()) return false;
  auto conn = open_db();
  if (!conn.ok()) return Failure{conn.error()};
  return canonical_session_is_group_chat(conn->get(), session_id);
}

Result<bool> canonical_session_is_group_chat(Connection& conn, std::string_view session_id) {
  const std::string_view id = core::text::trim(session_id);
  if (id.empty()) return false;
  return detail::guarded([&] {
    // A session that does not exist yields no row and so counts as not a group. The comparison is
    // exact, unlike the case-insensitive one used for prompts.
    auto st = conn.cached("SELECT kind = 'group' FROM sessions WHERE id = ?1");
    st.bind(1, id);
    return st.step() && st.integer(0) != 0;
  });
}

}  // namespace tamsu::desktop::canonical_sessions::presence

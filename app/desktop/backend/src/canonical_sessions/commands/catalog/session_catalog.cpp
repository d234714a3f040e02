/*
 * Builds a lighter picture of the database than the full state: the same profile, identities,
 * sessions, participants, exchanges and presence, but with one summary per session in place of all
 * messages and snapshots. Each list comes from a single query, and the first failure ends the
 * load. Cloud group authorities are worked out once from the loaded sessions, then applied to the
 * sessions and, at the end, to the participants. The summary query does the counting and picks the
 * newest message inside SQLite.
 */
#include "tamsu/desktop/canonical_sessions/commands/catalog/session_catalog.hpp"

#include <nlohmann/json.hpp>

#include "canonical_sessions/commands/catalog/record_lists.hpp"

#include "tamsu/desktop/canonical_sessions/cloud_group_authority.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/full_state.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions {

using commands::catalog::list_json;

// The messages and contextSnapshots keys of the full state are missing here altogether, not
// present as empty lists.
nlohmann::ordered_json to_json(const CanonicalSessionCatalog& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["storagePath"] = r.storage_path;
  o["profile"] = to_json(r.profile);
  o["identities"] = list_json(r.identities);
  o["sessions"] = list_json(r.sessions);
  o["participants"] = list_json(r.participants);
  o["delegatedExchanges"] = list_json(r.delegated_exchanges);
  o["presence"] = list_json(r.presence);
  o["summaries"] = list_json(r.summaries);
  return o;
}

namespace commands::catalog::session_catalog {

using session::sqlite::Connection;

// Which messages count is decided here, in SQL, so that no message body
// but the newest counted one per session leaves the database; the window
// ranks row ids only, and the newest message is joined back by its rowid. TRIM and
// LOWER are SQLite's (ASCII spaces and letters) on purpose: the rule is
// defined by them.
const std::string_view kSummarySql = R"sql(
WITH counted AS (
  SELECT m.rowid AS message_rowid, m.session_id,
         COUNT(*) OVER (PARTITION BY m.session_id) AS message_count,
         ROW_NUMBER() OVER (PARTITION BY m.session_id
                            ORDER BY m.sequence_num DESC, m.created_at_ms DESC, m.id DESC) AS message_rank
  FROM session_messages m
  WHERE COALESCE(m.source_transport, '') <> 'canonical-fork-snapshot'
    AND LOWER(TRIM(COALESCE(m.status, ''))) NOT IN ('sending', 'processing')
    AND NOT (
      LOWER(TRIM(COALESCE(m.message_kind, ''))) = 'status'
      AND COALESCE(json_valid(m.content_json), 0) = 1
      AND (
        (LOWER(TRIM(COALESCE(json_extract(m.content_json, '$.kind'), ''))) = 'session-title-update'
         AND LOWER(TRIM(COALESCE(json_extract(m.content_json, '$.scope'), ''))) = 'session'
         AND LOWER(TRIM(CASE
               WHEN SUBSTR(TRIM(COALESCE(json_extract(m.content_json, '$.title'), '')), 1, 1) = '#'
               THEN SUBSTR(TRIM(COALESCE(json_extract(m.content_json, '$.title'), '')), 2)
               ELSE TRIM(COALESCE(json_extract(m.content_json, '$.title'), '')) END))
             IN ('new session', 'new chat', 'new fork', 'untitled session', 'session'))
        OR
        (LOWER(TRIM(COALESCE(m.source_transport, ''))) = 'cloud-group-title-update'
         AND LOWER(TRIM(COALESCE(json_extract(m.content_json, '$.kind'), ''))) = 'group-title-update'
         AND LOWER(TRIM(COALESCE(json_extract(m.content_json, '$.scope'), ''))) = 'group'
         AND COALESCE(json_extract(m.content_json, '$.synchronizationOnly'), 0) = 1
         AND LOWER(TRIM(COALESCE(json_extract(m.content_json, '$.sourceControlKind'), '')))
             IN ('group-invite', 'group-update'))))
),
contexts AS (
  SELECT session_id, COUNT(*) AS snapshot_count FROM context_snapshots GROUP BY session_id
)
SELECT s.id, COALESCE(r.message_count, 0), lm.id, lm.sender_identity_id, lm.sender_role, lm.message_kind,
       lm.content_text, lm.content_json, lm.parent_message_id, lm.delegated_exchange_id, lm.status, lm.sequence_num,
       lm.created_at_ms, lm.updated_at_ms, lm.content_hash, lm.source_transport, lm.source_event_id,
       COALESCE(c.snapshot_count, 0)
FROM sessions s
LEFT JOIN counted r ON r.session_id = s.id AND r.message_rank = 1
LEFT JOIN session_messages lm ON lm.rowid = r.message_rowid
LEFT JOIN contexts c ON c.session_id = s.id
ORDER BY COALESCE(s.last_message_at_ms, s.updated_at_ms) DESC, s.id ASC
)sql";

namespace {

// Puts the space between the columns and the rest, so the second argument starts directly with
// FROM.
std::string select_all(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " " + std::string(rest);
}

}  // namespace

// The catalog is returned only when complete; on any failure the lists loaded so far are dropped
// with it.
Result<CanonicalSessionCatalog> load_catalog_from_db(Connection& conn) {
  CanonicalSessionCatalog catalog;
  catalog.storage_path = full_state::canonical_storage_path();
  auto profile = ensure_local_profile(conn);
  if (!profile.ok()) return Failure{profile.error()};
  catalog.profile = std::move(profile).value();

  // Rows are turned straight into records here, without the separate select per id that the full
  // state uses.
  auto identities =
      rows::query_all(conn, select_all(rows::kIdentityColumns, "FROM identities ORDER BY kind, display_name, id"),
                      rows::canonical_identity_from_row);
  if (!identities.ok()) return Failure{identities.error()};
  catalog.identities = std::move(identities).value();

  auto sessions = rows::query_all(
      conn, select_all(rows::kSessionColumns, "FROM sessions ORDER BY updated_at_ms DESC, created_at_ms DESC, id ASC"),
      rows::canonical_session_from_row);
  if (!sessions.ok()) return Failure{sessions.error()};
  catalog.sessions = std::move(sessions).value();
  // Depends on the sessions just read and is kept until the participants are projected at the end.
  // The check has to come before the loop, which dereferences the result for each session.
  auto authorities = cloud_group_authority::projected_authorities(conn, catalog.sessions);
  if (!authorities.ok()) return Failure{authorities.error()};
  for (auto& session : catalog.sessions) cloud_group_authority::project_session(*authorities, session);

  // As in the full state, the alias p is part of the contract with the participant columns.
  auto participants = rows::query_all(
      conn,
      select_all(rows::kParticipantColumns,
                 "FROM session_participants p ORDER BY p.session_id ASC, p.added_at_ms ASC, p.identity_id ASC"),
      rows::canonical_participant_from_row);
  if (!participants.ok()) return Failure{participants.error()};
  catalog.participants = std::move(participants).value();

  auto exchanges = rows::query_all(
      conn, select_all(rows::kDelegatedExchangeColumns, "FROM delegated_exchanges ORDER BY updated_at_ms DESC, id ASC"),
      rows::canonical_delegated_exchange_from_row);
  if (!exchanges.ok()) return Failure{exchanges.error()};
  catalog.delegated_exchanges = std::move(exchanges).value();

  auto presence = rows::query_all(conn, select_all(rows::kPresenceColumns, "FROM presence ORDER BY updated_at_ms DESC"),
                                  rows::canonical_presence_from_row);
  if (!presence.ok()) return Failure{presence.error()};
  catalog.presence = std::move(presence).value();

  // Suppose a session has messages 5, 6 and 7 and 7 is still sending: the count is 2 and message 6
  // has rank 1. Some status messages about titles are skipped too. A session title of " #New Chat
  // " is trimmed, loses its one leading #, and matches "new chat", so it is not counted; "##New
  // Chat" keeps a # and is. The filter runs before the window functions, so count and rank cover
  // the same rows.
  auto summaries = rows::query_all(conn, kSummarySql, rows::canonical_session_summary_from_row);
  if (!summaries.ok()) return Failure{summaries.error()};
  // Sessions without counted messages are present with a count of 0. The order follows the last
  // message time, or the update time where that is null, and so can differ from the session list:
  // pair the two by session id, not by position.
  catalog.summaries = std::move(summaries).value();

  // Reuses the authorities from above, so sessions and participants are projected from the same
  // set.
  auto projected = cloud_group_authority::project_participants(conn, *authorities, catalog.participants);
  if (!projected.ok()) return Failure{projected.error()};
  return catalog;
}

// The connection is held here until the load has finished, as the loader only borrows it.
Result<CanonicalSessionCatalog> desktop_canonical_session_catalog() {
  auto conn = open_db();
  if (!conn.ok()) return Failure{conn.error()};
  return load_catalog_from_db(conn->get());
}

}  // namespace commands::catalog::session_catalog
}  // namespace tamsu::desktop::canonical_sessions

/*
 * Reads the whole canonical session database into one state object and turns that object into
 * JSON. The entry point opens the database and passes the connection to the loader, which settles
 * the local profile first and then fills one list after another. Identities, sessions and
 * delegated exchanges are read as a list of ids followed by one select per id, while participants,
 * messages, presence and context snapshots come from a single query each. A failed query ends the
 * load with its error, but a single record whose select fails is merely left out. The cloud group
 * projection runs last because it takes the sessions and participants already loaded.
 */
#include "tamsu/desktop/canonical_sessions/commands/catalog/full_state.hpp"

#include <nlohmann/json.hpp>

#include "canonical_sessions/commands/catalog/record_lists.hpp"

#include "tamsu/core/storage/config.hpp"
#include "tamsu/desktop/canonical_sessions/cloud_group_authority.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/delegated_exchanges.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/identities.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions {

using commands::catalog::list_json;

// An ordered object keeps its keys as inserted, so the order of these assignments is the key order
// of the output.
nlohmann::ordered_json to_json(const CanonicalSessionState& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["storagePath"] = r.storage_path;
  o["profile"] = to_json(r.profile);
  o["identities"] = list_json(r.identities);
  o["sessions"] = list_json(r.sessions);
  o["participants"] = list_json(r.participants);
  o["messages"] = list_json(r.messages);
  o["delegatedExchanges"] = list_json(r.delegated_exchanges);
  o["presence"] = list_json(r.presence);
  o["contextSnapshots"] = list_json(r.context_snapshots);
  return o;
}

namespace commands::catalog::full_state {

using session::sqlite::Connection;

namespace {

// Reads column 0 and nothing else, so the statement passed in has to select the id first.
Result<std::vector<std::string>> ids(Connection& conn, std::string_view sql) {
  return rows::query_all(conn, sql, [](const session::sqlite::Statement& row) { return row.text(0); });
}

// The items of `ids` that `select` finds; one that fails or is gone is left out.
template <class Record, class Select>
std::vector<Record> readable(Connection& conn, const std::vector<std::string>& ids, Select&& select) {
  std::vector<Record> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    Result<std::optional<Record>> found = select(conn, id);
    // The first test guards the dereference, since a failed select holds no optional to look at;
    // the second drops an id whose row was not found. Survivors keep the order of the id list:
    // with a, b, c and b gone, the result is a, c.
    if (found.ok() && *found) out.push_back(std::move(**found));
  }
  return out;
}

}  // namespace

std::string canonical_storage_path() {
  return (core::config::preferred_global_settings_dir() / kCanonicalDatabaseFileName).string();
}

Result<CanonicalSessionState> load_state_from_db(Connection& conn) {
  CanonicalSessionState state;
  state.storage_path = canonical_storage_path();
  // Runs before the lists are read, so whatever it writes through this connection is visible to
  // the queries below.
  auto profile = ensure_local_profile(conn);
  if (!profile.ok()) return Failure{profile.error()};
  state.profile = std::move(profile).value();

  // The ORDER BY of the id query decides the order of the finished list, because the selects that
  // follow fetch one record at a time. The closing id keeps two identities of the same kind and
  // name in a fixed order.
  auto identity_ids = ids(conn, "SELECT id FROM identities ORDER BY kind ASC, display_name ASC, id ASC");
  if (!identity_ids.ok()) return Failure{identity_ids.error()};
  state.identities = readable<CanonicalIdentity>(conn, *identity_ids, persistence::identities::select_identity);

  auto session_ids = ids(conn, "SELECT id FROM sessions ORDER BY updated_at_ms DESC, created_at_ms DESC, id ASC");
  if (!session_ids.ok()) return Failure{session_ids.error()};
  state.sessions = readable<CanonicalSession>(conn, *session_ids, persistence::sessions::select_session);

  // The alias p is required: the participant columns are written as p.something, and a subquery
  // among them refers to p as well.
  auto participants = rows::query_all(conn,
                                      std::string("SELECT ") + std::string(rows::kParticipantColumns) +
                                          " FROM session_participants p ORDER BY p.session_id ASC, "
                                          "p.added_at_ms ASC, p.identity_id ASC",
                                      rows::canonical_participant_from_row);
  if (!participants.ok()) return Failure{participants.error()};
  state.participants = std::move(participants).value();

  // No session filter and no limit, so the bodies of all stored messages are loaded; the cost
  // grows with the database.
  auto messages = rows::query_all(conn,
                                  std::string("SELECT ") + std::string(rows::kMessageColumns) +
                                      " FROM session_messages ORDER BY session_id ASC, sequence_num ASC",
                                  rows::canonical_message_from_row);
  if (!messages.ok()) return Failure{messages.error()};
  state.messages = std::move(messages).value();

  auto exchange_ids = ids(conn, "SELECT id FROM delegated_exchanges ORDER BY updated_at_ms DESC, id ASC");
  if (!exchange_ids.ok()) return Failure{exchange_ids.error()};
  state.delegated_exchanges = readable<CanonicalDelegatedExchange>(
      conn, *exchange_ids, persistence::delegated_exchanges::select_delegated_exchange);

  auto presence = rows::query_all(
      conn, std::string("SELECT ") + std::string(rows::kPresenceColumns) + " FROM presence ORDER BY updated_at_ms DESC",
      rows::canonical_presence_from_row);
  if (!presence.ok()) return Failure{presence.error()};
  state.presence = std::move(presence).value();

  auto snapshots = rows::query_all(conn,
                                   std::string("SELECT ") + std::string(rows::kContextSnapshotColumns) +
                                       " FROM context_snapshots ORDER BY created_at_ms DESC, id ASC",
                                   rows::canonical_context_snapshot_from_row);
  if (!snapshots.ok()) return Failure{snapshots.error()};
  state.context_snapshots = std::move(snapshots).value();

  // Needs both lists filled. The result is checked only for failure, which discards the whole
  // state.
  auto projected = cloud_group_authority::project_participants(conn, state.sessions, state.participants);
  if (!projected.ok()) return Failure{projected.error()};
  return state;
}

Result<CanonicalSessionState> desktop_canonical_session_state() {
  auto conn = open_db();
  if (!conn.ok()) return Failure{conn.error()};
  return load_state_from_db(conn->get());
}

}  // namespace commands::catalog::full_state
}  // namespace tamsu::desktop::canonical_sessions
